#pragma once

#include "Wemba/Model/Set.h"

#include <QHostAddress>
#include <QObject>

// The machine's addresses that went away, told to the whole process: the
// system network monitors report each loss here, and the transports end at
// once the sessions whose local end was on a lost address (their packets
// can no longer leave from it, nor answers reach it), so that the keepers
// redial over the addresses that remain instead of waiting for the dead
// timer. Addresses are in the form plain() gives. Any thread: a receiver
// hears the signal on its own thread.
class AddressLosses : public QObject {
    Q_OBJECT
public:
    // The process's one instance, made on first use.
    static AddressLosses& instance();

    // The address without a scope and, for an IPv4 address mapped into
    // IPv6, in its IPv4 form: how sockets and interfaces are compared.
    static QHostAddress plain(const QHostAddress& address);

    // Tells every receiver; nothing for an empty set.
    void report(const Set<QHostAddress>& gone);

signals:
    void lost(const Set<QHostAddress>& gone);

private:
    AddressLosses();
};

Q_DECLARE_METATYPE(Set<QHostAddress>)
