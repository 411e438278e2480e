/*
 * Plays the part of a transport's connection attempt with no network behind it. A test builds a
 * candidate with the outcome it wants to see, hands it to a hub and then calls succeed() or
 * fail(), which emit the signals of the base class. A hub that accepts the success calls
 * makeConnection(), and the connection made there repeats the candidate's peer, address and
 * relaying. The candidate remembers that connection, so the test can later end it with lose() and
 * watch the hub's reaction.
 */
#pragma once

#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/PacketConnection.h"
#include "Wemba/Networking/PacketDispatcher.h"

#include <QPointer>
#include <QUrl>

// A finished connection as a transport would hand it over: the peer key,
// address, session identifier and relaying that the test chooses. Its
// connection drops every packet; lose() ends it as a transport would.
class ScriptedConnection : public Packet::Connection {
    Q_OBJECT
public:
    ScriptedConnection(const PeerKey& peer, const QUrl& address, bool indirect, Packet::Dispatcher& dispatcher,
                       QObject* parent)
        : Packet::Connection(peer, parent), _address(address), _indirect(indirect), _dispatcher(&dispatcher)
    {
    }

    void send(const QByteArray&) override {}
    QUrl peerAddress() const override { return _address; }
    bool indirect() const override { return _indirect; }
    void lose()
    {
        // The pointer is cleared before the call, so a second lose(), even one made from inside
        // disconnected(), reports nothing.
        if (Packet::Dispatcher* dispatcher = _dispatcher) {
            _dispatcher = nullptr;
            dispatcher->disconnected();
        }
    }

private:
    QUrl _address;
    bool _indirect;
    Packet::Dispatcher* _dispatcher;
};

class ScriptedCandidate : public Packet::Connecting {
    Q_OBJECT
public:
    // Candidates built with the default share the session identifier "s"; pass different ones
    // where a test must tell sessions apart.
    ScriptedCandidate(const PeerKey& peer, const QUrl& address, const QByteArray& session = QByteArray("s"),
                      bool indirect = false, QObject* parent = nullptr)
        : Packet::Connecting(parent), _peer(peer), _address(address), _session(session), _indirect(indirect)
    {
    }

    void succeed() { emit succeeded(*this); }
    void fail() { emit failed(*this); }

    std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> makeConnection(
        Packet::Dispatcher& dispatcher, QObject* parent) override
    {
        auto* made = new ScriptedConnection(_peer, _address, _indirect, dispatcher, parent);
        // The caller owns the connection. The candidate only observes it, and its QPointer becomes
        // null once the connection is destroyed.
        connection = made;
        return std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>>(made);
    }
    // Supersedes every other candidate.
    int compare(const Packet::Connecting& other) const override { return &other == this ? 0 : 1; }
    QByteArray session() const override { return _session; }
    PeerKey peerKey() const override { return _peer; }

    QPointer<ScriptedConnection> connection;

private:
    PeerKey _peer;
    QUrl _address;
    QByteArray _session;
    bool _indirect;
};
