#pragma once

#include "Wemba/Networking/Stream/Socket.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QCoreApplication>
#include <QList>
#include <QPointer>

// An in-memory stream socket. It records what is written through it; linked
// to a peer, it also hands each write to the peer as one chunk, from the event
// loop. Closing it reports the loss to itself at once and to the peer from
// the event loop.
class MemorySocket : public Stream::Socket {
public:
    explicit MemorySocket(Stream::Timer::Factory timers = Stream::Timer::systemFactory())
        : Stream::Socket(nullptr, std::move(timers))
    {
    }

    static void link(MemorySocket& a, MemorySocket& b)
    {
        a._peer = &b;
        b._peer = &a;
    }

    void send(const QByteArray& bytes) override
    {
        if (_closed)
            return;
        writes.append(bytes);
        if (_peer) {
            QPointer<MemorySocket> peer(_peer);
            QMetaObject::invokeMethod(
                _peer, [peer, bytes] {
                    if (peer && !peer->_closed)
                        peer->deliver(bytes);
                },
                Qt::QueuedConnection);
        }
        sent();
        emit sentBytes(quint64(bytes.size()));
    }

    void disconnect() override
    {
        ++disconnectCalls;
        if (_closed)
            return;
        _closed = true;
        if (_peer) {
            QPointer<MemorySocket> peer(_peer);
            QMetaObject::invokeMethod(
                _peer, [peer] {
                    if (peer)
                        peer->lose();
                },
                Qt::QueuedConnection);
        }
        lose();
    }

    QUrl peerAddress() const override { return QUrl(QStringLiteral("memory:peer")); }
    quint16 localPort() const override { return 7; }
    int compare(const Stream::Socket& other) const override
    {
        if (&other == this)
            return 0;
        return this < &other ? 1 : -1;
    }

    // The transport's reports, made by the test.
    void deliver(const QByteArray& bytes) { receivedData(bytes); }
    void lose() { disconnected(); }
    void report(QAbstractSocket::SocketState state) { stateChanged(state); }

    bool closed() const { return _closed; }
    QByteArray written() const
    {
        QByteArray all;
        for (const QByteArray& bytes : writes)
            all += bytes;
        return all;
    }

    QList<QByteArray> writes;
    int disconnectCalls = 0;

private:
    QPointer<MemorySocket> _peer;
    bool _closed = false;
};

using MemorySocketPtr = std::unique_ptr<Stream::Socket, DelayedDestructor<Stream::Socket>>;
