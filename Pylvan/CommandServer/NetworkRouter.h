#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/HTTP/JSONRouter.h"
#include "Wemba/Networking/PacketState.h"
#include "Wemba/Networking/RPC/Direction.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QMetaObject>

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>

class CertificateDatabase;

namespace RPC {
class Hub;
namespace Latency {
class Table;
}
} // namespace RPC

namespace CommandServer {

// The operator's view of the network, under "network":
//   GET "/peer_key"                {"peer_key": the own 43-character key}
//   GET "/peers[?state=<s>]"       the keys with a stored certificate; with
//                                  state "disconnected", "connecting" or
//                                  "connected" (exactly) only those in that
//                                  hub state, any other value lists all
//   GET "/peers/:key/state"        {"state": "Disconnected" | "Connecting" | "Connected"}
//   GET "/peers/:key"              {"addresses": [...], "protocols": [...]}
//   GET "/peers/:key/certificate"  the stored certificate: its Bix with type
//                                  identifier for Accept "*/*",
//                                  "application/octet-stream" or none; its
//                                  base64url text for "text/plain"; 406 else
//   PUT "/peers/:key/certificate"  stores a certificate sent as base64url text
//                                  ("text/plain", the default) or as Bix bytes
//                                  ("application/octet-stream", "*/*")
//   GET "/rpc/log", "/rpc/state"   the answered, or the pending, requests of
//                                  the RPC log, newest first
//   GET "/speed", "/speed/:peer"   {"upload": bytes/s, "download": bytes/s}
//   GET "/latency"                 rows or aggregates of the latency table;
//                                  only when the router was given one
// A path key that is not 32 bytes of base64url answers 400 "Invalid Peer Key
// <text>". Everything runs on the hub's thread (the main thread), where the
// hub emits its log signals; the RPC log takes no lock.
class NetworkRouter : public HTTP::JSON::Router {
public:
    // The last requests this device sent or served, newest at the front,
    // filled from the hub's logRequest and logResponse signals. It must only
    // be touched on the hub's thread.
    class RpcLog {
    public:
        enum Status { Pending = 0, Success = 1, Failure = 2 };

        struct Entry {
            PeerKey peer;
            RPC::Direction direction;
            QByteArray requestId;
            QByteArray procedureId;
            QDateTime requested;
            int status;
            // Null while pending.
            QDateTime responded;
        };

        explicit RpcLog(std::size_t bound) : _bound(bound) {}

        // Drops the oldest entry when the log is full, then puts a pending
        // entry at the front.
        void processRequest(const PeerKey& peer, RPC::Direction direction, const QByteArray& requestId,
                            const QByteArray& procedureId);
        // The newest entry of that peer, direction and request id gets its
        // answer; an answer without entry changes nothing.
        void processResponse(const PeerKey& peer, RPC::Direction direction, const QByteArray& requestId,
                             bool success);

        const std::deque<Entry>& entries() const { return _entries; }
        // Counts the changes of the entries: equal values, equal entries.
        quint64 generation() const { return _generation; }
        // The entries whose status is not Pending (finished) or is Pending
        // (not finished), newest first; of one direction only when it is
        // "incoming" or "outgoing".
        QJsonArray toJson(bool finished, const QString& direction) const;

        // "Pending", "Success", "Failure"; the first for anything else.
        static QString statusName(int status);

    private:
        std::size_t _bound;
        std::deque<Entry> _entries;
        quint64 _generation = 0;
    };

    // The largest number of entries the RPC log keeps.
    static constexpr std::size_t RpcLogBound = 100;

    // Connects the hub's log signals to the RPC log (direct connections, the
    // hub as context). A null latency table leaves "/latency" unregistered.
    NetworkRouter(CertificateDatabase& certificates, RPC::Hub& hub, const RPC::Latency::Table* latency);
    ~NetworkRouter() override;

    const RpcLog& rpcLog() const { return _rpcLog; }

private:
    qunique_ptr<HTTP::Response> getPeerKey(const Request& request);
    qunique_ptr<HTTP::Response> getPeers(const Request& request);
    qunique_ptr<HTTP::Response> getAllPeers();
    qunique_ptr<HTTP::Response> getAllPeersWithState(Packet::State state);
    qunique_ptr<HTTP::Response> getPeerState(const Request& request);
    qunique_ptr<HTTP::Response> getPeerInfo(const Request& request);
    qunique_ptr<HTTP::Response> getPeerCert(const Request& request);
    qunique_ptr<HTTP::Response> addPeerCert(const Request& request);
    qunique_ptr<HTTP::Response> getRpcLog(const Request& request);
    qunique_ptr<HTTP::Response> getRpcState(const Request& request);
    qunique_ptr<HTTP::Response> getRpcLogOrState(bool finished, const Request& request);
    qunique_ptr<HTTP::Response> getTotalSpeed(const Request& request);
    qunique_ptr<HTTP::Response> getPeerSpeed(const Request& request);
    qunique_ptr<HTTP::Response> getLatency(const Request& request);

    // An answer body kept while what it shows has not changed.
    struct KeptBody {
        quint64 generation = 0;
        bool valid = false;
        QByteArray body;
    };

    CertificateDatabase& _certificates;
    RPC::Hub& _hub;
    RpcLog _rpcLog;
    const RPC::Latency::Table* _latency;
    QMetaObject::Connection _requestConnection;
    QMetaObject::Connection _responseConnection;
    // Counts the changes of the stored certificates; shared with the
    // certificate database's signals, which may come from any thread.
    std::shared_ptr<std::atomic<quint64>> _certificateGeneration;
    QMetaObject::Connection _certificateUpdatedConnection;
    QMetaObject::Connection _certificatesDroppedConnection;
    // "/peers" without state, and the RPC log's two lists (finished, pending).
    KeptBody _allPeers;
    KeptBody _rpcLists[2];
};

} // namespace CommandServer
