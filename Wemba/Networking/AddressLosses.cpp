/*
 * Passes sets of lost addresses from callers of report to the receivers of the lost signal,
 * through one process-wide object.
 */
#include "Wemba/Networking/AddressLosses.h"

// A queued connection can carry the set to another thread only when its type is registered under
// the signal's spelling.
AddressLosses::AddressLosses() { qRegisterMetaType<Set<QHostAddress>>("Set<QHostAddress>"); }

AddressLosses& AddressLosses::instance()
{
    static AddressLosses losses;
    return losses;
}

QHostAddress AddressLosses::plain(const QHostAddress& address)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        bool mapped = false;
        const quint32 v4 = address.toIPv4Address(&mapped);
        if (mapped)
            return QHostAddress(v4);
        // Works on a copy: fe80::1%eth0 comes back as fe80::1.
        QHostAddress unscoped = address;
        unscoped.setScopeId(QString());
        return unscoped;
    }
    return address;
}

void AddressLosses::report(const Set<QHostAddress>& gone)
{
    if (!gone.isEmpty())
        emit lost(gone);
}
