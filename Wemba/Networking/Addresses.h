#pragma once

#include "Wemba/Model/Set.h"

#include <QHostAddress>
#include <QList>

// Which addresses count as public, and which of the machine's own addresses
// the device offers to peers. Any thread.
namespace Addresses {

// True when the address lies in none of the private (10.0.0.0/8,
// 172.16.0.0/12, 192.168.0.0/16, fc00::/7), link-local (169.254.0.0/16,
// fe80::/10) and loopback (127.0.0.0/8, ::1/128) subnets.
bool isPublic(const QHostAddress& address);

// The machine's own addresses of one class: the public ones if any, else the
// private ones, else the link-local ones, else the loopback ones; asked of
// the system on every call.
Set<QHostAddress> local();
// The same choice over the given interface addresses.
Set<QHostAddress> local(const QList<QHostAddress>& interfaceAddresses);

} // namespace Addresses
