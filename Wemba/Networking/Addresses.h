#pragma once

#include "Wemba/Model/Set.h"

#include <QHostAddress>
#include <QList>

class SubnetChecker;

// Which addresses count as public, and which of the machine's own addresses
// the device offers to peers. Any thread.
namespace Addresses {

const SubnetChecker& privateSubnets();
const SubnetChecker& linkLocalSubnets();
const SubnetChecker& loopbackSubnets();
// The eight subnets of the three above.
const SubnetChecker& nonPublicSubnets();

// True outside every private, link-local and loopback subnet.
bool isPublic(const QHostAddress& address);

// The machine's own addresses of one class, the first non-empty of public,
// private and link-local, else the loopback ones; asked of the system on
// every call.
Set<QHostAddress> local();
// The same choice over the given interface addresses.
Set<QHostAddress> local(const QList<QHostAddress>& interfaceAddresses);

} // namespace Addresses
