#pragma once

#include "Wemba/Networking/PacketDispatcher.h"
#include "Wemba/Networking/RPC/Connection.h"
#include "Wemba/Util/DelayedDestructor.h"
#include "Wemba/Util/WatcherSet.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>

namespace Packet {
class Connecting;
class Connection;
} // namespace Packet

namespace Relay {
class Client;
}

namespace RPC {

class Hub;

namespace Protocol {
class Map;
}

// The RPC protocol over one established packet connection: frames calls as
// request packets and resolves their promises from the answers, and serves
// incoming requests through the protocol map. Lives on the hub's thread.
//
// Frames, one per packet: 00 id(16) tag payload | 01 tag payload |
// 02 tag UTF-8 text, where the tag is the request number as a varint.
class Session : public Connection, public Packet::Dispatcher {
    Q_OBJECT
public:
    // The keeper of the device's sessions.
    class Owner {
    public:
        virtual ~Owner();
        virtual void disconnected(const Session& session) = 0;
    };

    // Requests served at once per session; more are refused with an error
    // frame until some finish.
    static constexpr int maximumIncomingRequests = 1024;
    // Bytes received since the last packet was dispatched beyond which the
    // frame still arriving counts as an answer's data while calls wait: far
    // more than keepalives bring in hours, less than a large value. The hub
    // hears of such bytes of a large frame that is still arriving
    // (Hub::answerBytesFrom); a whole response or error frame tells only the
    // call it answers, so that answers to other calls never keep a call
    // waiting on.
    static constexpr quint64 answerFrameBytes = 64 * 1024;

    Session(Packet::Connecting& candidate, const Protocol::Map& map, Hub& hub, Owner& owner,
            QObject* parent = nullptr);
    ~Session() override;

    const PeerKey& peerKey() const override;
    Connection* resolve() override { return this; }
    void send(const QByteArray& procedureId, const QByteArray& payload,
              std::unique_ptr<PromiseBase> promise) override;
    Packet::State state() const override;
    QUrl peerAddress() const override;

    // Throws RuntimeException on malformed or unexpected packets; the
    // session's state stays as it was.
    void dispatch(const QByteArray& packet) override;
    void disconnected() override;

    const QByteArray& identifier() const { return _identifier; }
    std::chrono::steady_clock::time_point created() const { return _created; }
    bool indirect() const;
    // The routed connections that the device at the other end carries for
    // this device, as a router.
    Relay::Client& router() { return *_router; }

    // The number the next call takes; lets tests reach the wrap-around.
    void setNextRequestNumber(quint32 number) { _nextRequest = number; }
    int incomingRequests() const { return static_cast<int>(_incoming.size()); }

private:
    void processRequest(const QByteArray& procedureId, const QByteArray& tag, const QByteArray& payload);
    void processResponse(const QByteArray& tag, const QByteArray& payload, bool success);
    void sendError(const QByteArray& tag, const QString& message);
    void finishIncoming(const QByteArray& tag);
    void received(quint64 bytes);

    const Protocol::Map& _map;
    Hub& _hub;
    Owner& _owner;
    std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> _connection;
    QByteArray _identifier;
    std::map<QByteArray, std::unique_ptr<PromiseBase>> _pending;
    Watcher::Set<QByteArray, QByteArray>* _watchers;
    std::multiset<QByteArray> _incoming;
    quint32 _nextRequest = 0;
    // Bytes received since the last packet was dispatched, or since a call
    // was sent while none waited.
    quint64 _undispatchedBytes = 0;
    std::chrono::steady_clock::time_point _created;
    std::atomic<bool> _destroyed{false};
    // Last, so that it ends its routed connections first.
    std::unique_ptr<Relay::Client> _router;
};

} // namespace RPC
