#pragma once

#include <QHostAddress>
#include <QSet>

// Which addresses count as public, and which of the machine's own addresses
// peers are offered.
class Addresses {
public:
    // True when the address lies in none of the private (10.0.0.0/8,
    // 172.16.0.0/12, 192.168.0.0/16, fc00::/7), link-local (169.254.0.0/16,
    // fe80::/10) and loopback (127.0.0.0/8, ::1/128) subnets.
    static bool isPublic(const QHostAddress& address);
    // The machine's own addresses that peers should use, all of one class:
    // the public ones if any, else the private ones, else the link-local
    // ones, else the loopback ones. Asks the system on every call.
    static QSet<QHostAddress> local();
    // The class that local() chooses from the given addresses.
    static QSet<QHostAddress> choose(const QSet<QHostAddress>& all);
};
