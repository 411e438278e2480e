/*
 * Answers the operator's requests about peers, certificates, RPC traffic, speeds and latencies,
 * and stores certificates sent to it. The constructor connects the signals and then registers the
 * routes; each request runs one handler, which reads the hub, the certificate database, the RPC
 * log or the latency table. The hub's signals fill the RPC log, and the database's signals raise a
 * counter. Log and counter each give a generation number, and the unfiltered peer list and the RPC
 * lists are kept as finished text until their number moves. Bad input leaves a handler as a thrown
 * HTTP status.
 */
#include "Pylvan/CommandServer/NetworkRouter.h"

#include "Pylvan/CommandServer/JsonText.h"
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/Latency/InvalidInput.h"
#include "Wemba/Networking/Latency/Table.h"
#include "Wemba/Networking/PeerCertificate.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"
#include "Wemba/Networking/ServiceInfo.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Util/Enum.h"
#include "Wemba/Util/Utilities.h"

#include <QJsonObject>
#include <QSet>
#include <QStringList>
#include <QUrlQuery>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace CommandServer {

using HTTP::Method;
using HTTP::Status;
using Triplet = HTTP::Response::Triplet;

namespace {

// The key of the path parameter; 400 "Invalid Peer Key <text>" unless it is
// 32 bytes of base64url.
PeerKey networkRouterPathKey(const HTTP::Router::Request& request, const QString& parameter)
{
    const QString text = request.param(parameter);
    // The std::nothrow form reports a malformed text as an empty optional, so the caller gets the
    // 400 below and no exception of the key class.
    const std::optional<PeerKey> key = PeerKey::fromBase64(text, std::nothrow);
    if (!key)
        throw Status::BadRequest(QStringLiteral("Invalid Peer Key ") + text, {});
    return *key;
}

// The stored certificate of the key; 404 "PeerCertificate not found" when
// there is none.
PeerCertificate networkRouterStoredCertificate(const CertificateDatabase& certificates, const PeerKey& key)
{
    const PeerCertificate certificate = certificates.getCertificate(key);
    if (certificate.isEmpty())
        throw Status::NotFound(QStringLiteral("PeerCertificate not found"), {});
    return certificate;
}

// The certificate a Bix document with type identifier holds; the empty
// certificate when the bytes hold no certificate.
PeerCertificate networkRouterDecodedCertificate(const QByteArray& bytes)
{
    const ModelObject record = ModelFromBix::read(PeerCertificate::objectInfo(), bytes, true);
    // The null test must come first, as typeId() is read through the same pointer. The type test
    // is what makes the static_cast below valid: a document of another model type would otherwise
    // be read as certificate data.
    if (!record.constData().get() || record.constData()->typeId() != PeerCertificate::Type)
        return PeerCertificate();
    return PeerCertificate(static_cast<const PeerCertificate::Data*>(record.constData().get()));
}

// The services the peer information names, each with the procedures a peer
// must publish to be counted as offering it. Built at the first use.
const std::vector<std::pair<QString, RPC::ProcedureIds>>& networkRouterServices()
{
    static const std::vector<std::pair<QString, RPC::ProcedureIds>> services{
        {QStringLiteral("PunchingService"), {RPC::procedureId(RPC::Catalogue::PunchingService::PunchId)}},
        {QStringLiteral("SynchronizationService"),
         RPC::Catalogue::identifiersOf(QStringLiteral("SynchronizationService"))},
        {QStringLiteral("RouterService"),
         {RPC::procedureId(RPC::Catalogue::RouterService::OpenConnectionId),
          RPC::procedureId(RPC::Catalogue::RouterService::StartPollingId)}},
    };
    return services;
}

// The first speed of the pair is the upload, the second the download, for the total as for a
// single peer.
QJsonObject networkRouterSpeed(const std::pair<Speed, Speed>& speed)
{
    return QJsonObject{{QStringLiteral("upload"), qint64(speed.first.toBytesPerSecond())},
                       {QStringLiteral("download"), qint64(speed.second.toBytesPerSecond())}};
}

QString networkRouterTime(const QDateTime& time)
{
    // This format shows whole seconds, so entries of the same second read alike and only their
    // place in the list tells which is newer.
    return time.toString(Qt::TextDate);
}

} // namespace

// RPC log

void NetworkRouter::RpcLog::processRequest(const PeerKey& peer, RPC::Direction direction, const QByteArray& requestId,
                                           const QByteArray& procedureId)
{
    // With a bound of 0 the test below would be 0 >= 0 and pop_back() would run on an empty deque,
    // which is undefined. Leaving here keeps such a log empty and its generation at 0.
    if (_bound == 0)
        return;
    // Making room before the insertion keeps the size within the bound: with 100 of 100 entries
    // the oldest at the back goes, leaving 99, and the new one makes 100 again.
    if (_entries.size() >= _bound)
        _entries.pop_back();
    _entries.push_front(Entry{peer, direction, requestId, procedureId, QDateTime::currentDateTime(), Pending, {}});
    ++_generation;
}

void NetworkRouter::RpcLog::processResponse(const PeerKey& peer, RPC::Direction direction,
                                            const QByteArray& requestId, bool success)
{
    // Runs from the front, so when a request id occurs twice for a peer and direction, the newer
    // entry is found first and the return leaves the older one as it is.
    for (Entry& entry : _entries) {
        if (entry.peer == peer && entry.direction == direction && entry.requestId == requestId) {
            entry.responded = QDateTime::currentDateTime();
            entry.status = success ? Success : Failure;
            // Raised only when an entry was changed. An answer without an entry, such as one whose
            // request was already dropped from the back, leaves the kept lists valid.
            ++_generation;
            return;
        }
    }
}

QJsonArray NetworkRouter::RpcLog::toJson(bool finished, const QString& direction) const
{
    // Stays empty for a text other than the two below, and then entries of both directions are
    // listed.
    std::optional<RPC::Direction> only;
    if (direction == QLatin1String("incoming"))
        only = RPC::Direction::Incoming;
    else if (direction == QLatin1String("outgoing"))
        only = RPC::Direction::Outgoing;
    QJsonArray array;
    for (const Entry& entry : _entries) {
        // Skips the entries of the other group. For finished = true a pending entry gives false !=
        // true and is skipped; for finished = false it gives false != false and stays.
        if ((entry.status != Pending) != finished)
            continue;
        if (only && entry.direction != *only)
            continue;
        QJsonObject object{
            {QStringLiteral("remote"), toBase64Url(entry.peer.encode())},
            {QStringLiteral("direction"), entry.direction == RPC::Direction::Incoming ? QStringLiteral("incoming")
                                                                                      : QStringLiteral("outgoing")},
            {QStringLiteral("protocol"), ServiceInfo::nameFor(entry.procedureId)},
            {QStringLiteral("requestedAt"), networkRouterTime(entry.requested)},
            {QStringLiteral("status"), statusName(entry.status)},
        };
        // A pending entry has no answer time yet, so the member is left out instead of being
        // written as an empty text.
        if (entry.status != Pending)
            object.insert(QStringLiteral("responsedAt"), networkRouterTime(entry.responded));
        array.append(object);
    }
    return array;
}

QString NetworkRouter::RpcLog::statusName(int status)
{
    // The order must follow the values of the Status enum, which serve as index: 2 gives
    // "Failure", while -1 or 3 is out of range and gives "Pending".
    static const QStringList names{QStringLiteral("Pending"), QStringLiteral("Success"), QStringLiteral("Failure")};
    return status >= 0 && status < names.size() ? names.at(status) : names.first();
}

// Router

NetworkRouter::NetworkRouter(CertificateDatabase& certificates, RPC::Hub& hub, const RPC::Latency::Table* latency)
    : _certificates(certificates),
      _hub(hub),
      _rpcLog(RpcLogBound),
      _latency(latency),
      _certificateGeneration(std::make_shared<std::atomic<quint64>>(0))
{
    // Connected before any answer is kept, so that no change goes unseen.
    const std::shared_ptr<std::atomic<quint64>> generation = _certificateGeneration;
    // The lambda holds its own share of the counter and not the router, because the signal may
    // come from another thread while the router is being destroyed. Being a direct connection, it
    // raises the counter in the emitting thread before the emission returns, hence the atomic.
    _certificateUpdatedConnection = QObject::connect(
        &_certificates, &CertificateDatabase::certificateUpdated, &_certificates,
        [generation](const PeerCertificate&, const PeerCertificate&) { ++*generation; }, Qt::DirectConnection);
    _certificatesDroppedConnection = QObject::connect(
        &_certificates, &CertificateDatabase::certificatesDropped, &_certificates,
        [generation](const Set<PeerKey>&) { ++*generation; }, Qt::DirectConnection);
    // This lambda and the next hold the router itself, so both connections must be cut before
    // _rpcLog is destroyed. The destructor does that. A queued connection would touch the log
    // later than the signal, so both are direct.
    _requestConnection = QObject::connect(
        &_hub, &RPC::Hub::logRequest, &_hub,
        [this](const PeerKey& peer, RPC::Direction direction, const QByteArray& requestId,
               const QByteArray& procedureId) { _rpcLog.processRequest(peer, direction, requestId, procedureId); },
        Qt::DirectConnection);
    _responseConnection = QObject::connect(
        &_hub, &RPC::Hub::logResponse, &_hub,
        [this](const PeerKey& peer, RPC::Direction direction, const QByteArray& requestId, bool success) {
            _rpcLog.processResponse(peer, direction, requestId, success);
        },
        Qt::DirectConnection);

    addRoute(Method::GET, QStringLiteral("/peer_key"), this, &NetworkRouter::getPeerKey);
    addRoute(Method::GET, QStringLiteral("/peers"), this, &NetworkRouter::getPeers);
    addRoute(Method::GET, QStringLiteral("/peers/:key/state"), this, &NetworkRouter::getPeerState);
    addRoute(Method::GET, QStringLiteral("/peers/:key"), this, &NetworkRouter::getPeerInfo);
    addRoute(Method::GET, QStringLiteral("/peers/:key/certificate"), this, &NetworkRouter::getPeerCert);
    addRoute(Method::PUT, QStringLiteral("/peers/:key/certificate"), this, &NetworkRouter::addPeerCert);
    addRoute(Method::GET, QStringLiteral("/rpc/log"), this, &NetworkRouter::getRpcLog);
    addRoute(Method::GET, QStringLiteral("/rpc/state"), this, &NetworkRouter::getRpcState);
    addRoute(Method::GET, QStringLiteral("/speed"), this, &NetworkRouter::getTotalSpeed);
    addRoute(Method::GET, QStringLiteral("/speed/:peer"), this, &NetworkRouter::getPeerSpeed);
    // getLatency() uses the pointer without a test and relies on its route being absent when there
    // is no table.
    if (_latency)
        addRoute(Method::GET, QStringLiteral("/latency"), this, &NetworkRouter::getLatency);
}

NetworkRouter::~NetworkRouter()
{
    // The context objects of the connections are the database and the hub, so Qt would not cut
    // them when the router goes. The destructor's body runs before the members are destroyed, so
    // the log still exists while its signals are disconnected.
    QObject::disconnect(_certificatesDroppedConnection);
    QObject::disconnect(_certificateUpdatedConnection);
    QObject::disconnect(_responseConnection);
    QObject::disconnect(_requestConnection);
}

qunique_ptr<HTTP::Response> NetworkRouter::getPeerKey(const Request&)
{
    return response(Status::Ok, {},
                    QJsonDocument(QJsonObject{{QStringLiteral("peer_key"), _hub.peerKey().encodeBase64()}}));
}

qunique_ptr<HTTP::Response> NetworkRouter::getPeers(const Request& request)
{
    // A missing parameter reads as an empty string and so falls through to the full list, like an
    // unknown value. The comparisons are case-sensitive: "Connected" lists all peers.
    const QString state = request.query().queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    if (state == QLatin1String("disconnected"))
        return getAllPeersWithState(Packet::State::Disconnected);
    if (state == QLatin1String("connecting"))
        return getAllPeersWithState(Packet::State::Connecting);
    if (state == QLatin1String("connected"))
        return getAllPeersWithState(Packet::State::Connected);
    return getAllPeers();
}

qunique_ptr<HTTP::Response> NetworkRouter::getAllPeers()
{
    // Read before the keys: a change while they are listed makes the next
    // request list them again.
    const quint64 generation = _certificateGeneration->load();
    // The valid flag is needed for the first request: counter and kept generation both start at 0,
    // and without the flag the empty body would be sent.
    if (!_allPeers.valid || _allPeers.generation != generation) {
        const Set<PeerKey> peers = _certificates.peers();
        std::vector<QString> keys;
        keys.reserve(std::size_t(peers.size()));
        for (const PeerKey& key : peers)
            keys.push_back(key.encodeBase64());
        // Stored under the number read at the top, not a fresh one. If that was 5 and a
        // certificate arrives during the listing, the counter is 6, and the next request finds 5
        // != 6 and builds the list anew.
        _allPeers = KeptBody{generation, true, JsonText::stringArray(keys)};
    }
    return response(Status::Ok, jsonHeaders({}), _allPeers.body);
}

// Builds the list for each request, because the certificate counter does not tell when a
// connection state changes. It starts from the stored certificates, so a peer without one is not
// listed whatever its state.
qunique_ptr<HTTP::Response> NetworkRouter::getAllPeersWithState(Packet::State state)
{
    std::vector<QString> keys;
    for (const PeerKey& key : _certificates.peers()) {
        if (_hub.connectionStateFor(key) == state)
            keys.push_back(key.encodeBase64());
    }
    return response(Status::Ok, jsonHeaders({}), JsonText::stringArray(keys));
}

qunique_ptr<HTTP::Response> NetworkRouter::getPeerState(const Request& request)
{
    // Only the form of the key is checked. No certificate is looked up, so a key without one gets
    // the hub's state for it and not a 404.
    const PeerKey key = networkRouterPathKey(request, QStringLiteral("key"));
    return response(Status::Ok, {},
                    QJsonDocument(QJsonObject{{QStringLiteral("state"), Enum::toString(_hub.connectionStateFor(key))}}));
}

qunique_ptr<HTTP::Response> NetworkRouter::getPeerInfo(const Request& request)
{
    const PeerKey key = networkRouterPathKey(request, QStringLiteral("key"));
    // A malformed key has already ended in 400 here; a well-formed one without a certificate ends
    // in 404.
    const PeerCertificate certificate = networkRouterStoredCertificate(_certificates, key);
    QJsonArray addresses;
    for (const QString& address : certificate.encodedAddresses())
        addresses.append(address);
    const RPC::Protocol::Filter filter = RPC::Protocol::Filter::deserialize(certificate.encodedProtocols());
    QJsonArray protocols;
    for (const auto& service : networkRouterServices()) {
        // The answer names services, not procedures: the filter is asked for the whole set of a
        // service, and the service is left out when the filter does not report the set as
        // implemented.
        if (filter.implements(service.second))
            protocols.append(service.first);
    }
    return response(Status::Ok, {},
                    QJsonDocument(QJsonObject{{QStringLiteral("addresses"), addresses},
                                              {QStringLiteral("protocols"), protocols}}));
}

qunique_ptr<HTTP::Response> NetworkRouter::getPeerCert(const Request& request)
{
    const PeerKey key = networkRouterPathKey(request, QStringLiteral("key"));
    const PeerCertificate certificate = networkRouterStoredCertificate(_certificates, key);
    const QSet<QString> accepted =
        request.headers().get(HTTP::Header::Accept, QSet<QString>{QStringLiteral("*/*")});
    const QByteArray bix = ModelToBix::convert(certificate, true);
    if (accepted.contains(QStringLiteral("application/octet-stream")) || accepted.contains(QStringLiteral("*/*")))
        return response(Status::Ok, HTTP::Header::ContentType("application/octet-stream"), bix);
    if (accepted.contains(QStringLiteral("text/plain")))
        return response(Status::Ok, HTTP::Header::ContentPlain, toBase64Url(bix).toUtf8());
    const QStringList members(accepted.begin(), accepted.end());
    throw Status::NotAcceptable(QStringLiteral("Request for unsupported Accept type :") + members.join(QLatin1Char(',')),
                                {});
}

qunique_ptr<HTTP::Response> NetworkRouter::addPeerCert(const Request& request)
{
    // Called for its check alone: a malformed key ends the request with 400 before the body is
    // asked for.
    networkRouterPathKey(request, QStringLiteral("key"));
    const QString contentType = request.headers().get(HTTP::Header::ContentType, QStringLiteral("text/plain"));
    // The function takes a copy of the content type and no reference to the request, so it does
    // not depend on either outliving this call. It does use the router through this.
    return response(request.body(), std::function<Triplet(const QByteArray&)>([this, contentType](const QByteArray& body) {
        QByteArray bytes;
        if (contentType == QLatin1String("text/plain") || contentType == QLatin1String("text/plain; charset=utf-8")) {
            // The text ends at its first zero byte, if it has one: for "QUJD" followed by two zero
            // bytes end is 4 and only "QUJD" is decoded. Without a zero byte end is -1 and the
            // whole body is taken.
            const int end = body.indexOf('\0');
            bytes = fromBase64Url(QString::fromUtf8(end < 0 ? body : body.left(end)));
        } else if (contentType == QLatin1String("application/octet-stream") || contentType == QLatin1String("*/*")) {
            bytes = body;
        } else {
            throw Status::BadRequest(QStringLiteral("Unsupported content type : ") + contentType, {});
        }
        const PeerCertificate certificate = networkRouterDecodedCertificate(bytes);
        // Must stay ahead of addCertificate(), so that nothing is stored that failed to verify.
        // Bytes that held no certificate come here as the empty certificate and are left to the
        // same test.
        if (!certificate.verify())
            throw Status::BadRequest(QStringLiteral("Peer certificate verification failed"), {});
        if (!_certificates.addCertificate(certificate, false))
            throw Status::InternalServerError(QStringLiteral("certificate is already present"), {});
        return Triplet(Status::Ok, HTTP::Headers(), QByteArray());
    }));
}

qunique_ptr<HTTP::Response> NetworkRouter::getRpcLog(const Request& request)
{
    return getRpcLogOrState(true, request);
}

qunique_ptr<HTTP::Response> NetworkRouter::getRpcState(const Request& request)
{
    return getRpcLogOrState(false, request);
}

qunique_ptr<HTTP::Response> NetworkRouter::getRpcLogOrState(bool finished, const Request& request)
{
    // The routes define no "direction" parameter, so every entry of the
    // selected status is listed.
    const QString direction = request.param(QStringLiteral("direction"));
    // A list for one direction is built each time, as the kept bodies below hold only the lists of
    // both directions.
    if (!direction.isEmpty())
        return response(Status::Ok, {}, QJsonDocument(_rpcLog.toJson(finished, direction)));
    // A reference, so that the assignment below renews the router's own copy. Slot 0 holds the
    // answered requests, slot 1 the pending ones.
    KeptBody& kept = _rpcLists[finished ? 0 : 1];
    // Both lists follow the one generation of the log, as an answer moves an entry from one list
    // to the other. Each is rebuilt only when asked for, so their kept generations may differ.
    if (!kept.valid || kept.generation != _rpcLog.generation())
        kept = KeptBody{_rpcLog.generation(), true,
                        QJsonDocument(_rpcLog.toJson(finished, QString())).toJson(QJsonDocument::Indented)};
    return response(Status::Ok, jsonHeaders({}), kept.body);
}

qunique_ptr<HTTP::Response> NetworkRouter::getTotalSpeed(const Request&)
{
    return response(Status::Ok, {}, QJsonDocument(networkRouterSpeed(_hub.totalSpeed())));
}

qunique_ptr<HTTP::Response> NetworkRouter::getPeerSpeed(const Request& request)
{
    // The name must match the ":peer" in this route's pattern; the other peer routes call theirs
    // ":key".
    const PeerKey key = networkRouterPathKey(request, QStringLiteral("peer"));
    return response(Status::Ok, {}, QJsonDocument(networkRouterSpeed(_hub.speedFor(key))));
}

qunique_ptr<HTTP::Response> NetworkRouter::getLatency(const Request& request)
{
    const QUrlQuery query = request.query();
    std::map<QString, QString> conditions;
    for (const char* column : {"peerkey", "protocol", "direction", "status"}) {
        const QString name = QString::fromLatin1(column);
        // Tells a column given with an empty value from one not given: "?status=" adds a condition
        // on the empty text, while no "status" at all adds none.
        if (query.hasQueryItem(name))
            conditions[name] = query.queryItemValue(name, QUrl::FullyDecoded);
    }
    QList<QString> aggregators = query.allQueryItemValues(QStringLiteral("aggregator"), QUrl::FullyDecoded);
    // The parameter may be repeated, and the joined text is compared: a lone "*" becomes the six
    // names, while "*" followed by "min" joins to "*min" and is passed on as it stands.
    if (aggregators.join(QString()) == QLatin1String("*"))
        aggregators = {QStringLiteral("average"), QStringLiteral("count"), QStringLiteral("max"),
                       QStringLiteral("median"), QStringLiteral("min"), QStringLiteral("sum")};
    // Filtering, grouping and aggregating all stay inside the try, so an InvalidInput from any of
    // these steps becomes a 400 with its message.
    try {
        const RPC::Latency::RowSet rows = _latency->filter(conditions);
        QJsonDocument document;
        if (query.hasQueryItem(QStringLiteral("groupBy"))) {
            const RPC::Latency::GroupedSet groups =
                rows.groupBy(query.queryItemValue(QStringLiteral("groupBy"), QUrl::FullyDecoded));
            // Without aggregators the groups themselves are written, with them the aggregated
            // form; the branches below make the same choice for ungrouped rows.
            document = QJsonDocument(aggregators.isEmpty() ? groups.toJson() : groups.toJson(aggregators));
        } else if (aggregators.isEmpty()) {
            document = QJsonDocument(rows.toJson());
        } else {
            document = QJsonDocument(rows.toJson(aggregators));
        }
        return response(Status::Ok, {}, document);
    } catch (const RPC::Latency::InvalidInput& e) {
        throw Status::BadRequest(e.message(), {});
    }
}

} // namespace CommandServer
