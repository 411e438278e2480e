#pragma once

#include <QHostAddress>
#include <QSet>

// Which addresses count as public, and which of the machine's own addresses
// the listeners publish. Stateless; any thread may call it.
class Addresses {
public:
    // True when the address lies in none of the private (10/8, 172.16/12,
    // 192.168/16, fc00::/7), link-local (169.254/16, fe80::/10) and loopback
    // (127/8, ::1) subnets.
    static bool isPublic(const QHostAddress& address);
    // The machine's interface addresses of one class: the public ones if
    // there are any, else the private ones, else the link-local ones, else
    // the loopback ones. Asks the system on every call.
    static QSet<QHostAddress> local();
    // The same choice made from a given list of addresses.
    static QSet<QHostAddress> choose(const QList<QHostAddress>& addresses);
};
