// Feeds the realm registration client what the API service and a realm can
// send. The first byte picks the way in, the rest is the content:
//   0  a look-up answer's body (JSON -> base64url -> certificate document)
//   1  a look-up answer's body padded with spaces to about 1 MiB, a little
//      below or above the bound as byte 2 says
//   2  the realm's "RealmService::RegisterUser" answer payload
//   3  such an answer whose "invitation"'s "encrypted_invitations" is
//      replaced by (byte 2) * 5 strings
// Every input ends cleanly: a look-up fails with one of the client's own
// refusals, or yields a verified realm certificate that is then held and
// waited on; an answer is taken exactly when it decodes to an object with at
// most 1000 encrypted invitations. Nothing reaches a realm from a look-up
// that failed.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes seeds to dir and exits.
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/RecordingHub.h"
#include "Pylvan/Realm/RegistrationClient.h"
#include "Pylvan/Realm/SystemTimer.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/PeerCertificate.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Serialization/SerializationException.h"
#include "Wemba/Util/INetworkAccessManager.h"
#include "Wemba/Util/Utilities.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThreadPool>

#include <cstring>
#include <memory>

namespace {

using FuzzSupport::check;
using FuzzSupport::fixedKey;
using Realm::RegistrationClient;

// Shared by both paths; answer() also hashes it to work out the one request body it accepts, so
// client and check must use the same text.
const QString code = QStringLiteral("fuzz registration code");

// A finished reply holding a body, as the network access manager gives it.
class BodyReply : public QNetworkReply {
public:
    // The signals are queued, not emitted here, so whoever receives the reply can connect to it
    // first. With the reply as context object, deleting it before the event loop runs drops the
    // call.
    explicit BodyReply(const QByteArray& body) : _body(body)
    {
        // QIODevice refuses reads on a device that is not open.
        setOpenMode(QIODevice::ReadOnly);
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
        // States the full size up front, so a reader can learn it before taking any of the body.
        setHeader(QNetworkRequest::ContentLengthHeader, _body.size());
        QMetaObject::invokeMethod(
            this,
            [this] {
                // abort() may have run before this queued call and has then already emitted
                // finished().
                if (isFinished())
                    return;
                emit metaDataChanged();
                emit readyRead();
                // A slot on either signal above may call abort(); without this second test
                // finished() would be emitted twice.
                if (isFinished())
                    return;
                setFinished(true);
                emit finished();
            },
            Qt::QueuedConnection);
    }

    // Does nothing once the reply is finished, so finished() is emitted at most once. The error is
    // set before the signal so that slots can already see it.
    void abort() override
    {
        if (isFinished())
            return;
        setError(OperationCanceledError, QStringLiteral("Operation canceled"));
        setFinished(true);
        emit finished();
    }
    bool isSequential() const override { return true; }
    // QIODevice may have pulled bytes into its own buffer, and those count as unread too: with a
    // 10-byte body fully pulled but not yet read, this is 10 - 10 + 10 = 10.
    qint64 bytesAvailable() const override { return _body.size() - _position + QIODevice::bytesAvailable(); }

protected:
    // Copies what fits and moves on; at the end it gives 0, not -1. For a 100-byte body and a
    // maxSize of 4096, the first call returns 100 and the next 0.
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 count = std::min<qint64>(maxSize, _body.size() - _position);
        std::memcpy(data, _body.constData() + _position, size_t(count));
        _position += count;
        return count;
    }

private:
    QByteArray _body;
    qint64 _position = 0;
};

// Answers every request with the body it holds.
class BodyNetwork : public INetworkAccessManager {
public:
    // As with Qt's own manager, the caller has to dispose of the reply. Each reply keeps its own
    // copy of the body, so a later change to the member does not reach replies already made.
    QNetworkReply* head(const QNetworkRequest&) const override { return new BodyReply(body); }
    QNetworkReply* get(const QNetworkRequest&) const override { return new BodyReply(body); }
    QNetworkReply* deleteResource(const QNetworkRequest&) const override { return new BodyReply(body); }
    QNetworkReply* put(const QNetworkRequest&, QIODevice*) const override { return new BodyReply(body); }
    QNetworkReply* put(const QNetworkRequest&, const QByteArray&) const override { return new BodyReply(body); }
    QNetworkReply* post(const QNetworkRequest&, QIODevice*) const override { return new BodyReply(body); }
    QNetworkReply* post(const QNetworkRequest&, const QByteArray&) const override { return new BodyReply(body); }

    // lookup() sets this before it builds the client, because a reply takes its content at the
    // moment of the request.
    QByteArray body;
};

// The recording hub, telling who serves what from the certificates it holds.
class CertificateHub : public FuzzSupport::RecordingHub {
public:
    using RecordingHub::RecordingHub;
    // Without a database no peer implements anything, which is the state between inputs.
    bool peerImplements(const PeerKey& peer, const QString& service,
                        const RPC::ProcedureIds& identifiers) const override
    {
        return certificates && certificates->peerImplements(peer, service, identifiers);
    }

    // Not owned. It points at a database local to lookup() or answer(), and since the hub outlives
    // both, each sets it back to null before returning.
    CertificateDatabase* certificates = nullptr;
};

// Uses real time and real timers; settle() does not wait for a timer to expire, so a client left
// waiting simply stays unfinished.
class SystemClock : public Realm::Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }
    Realm::Timer* makeTimer(QObject* parent) override { return new Realm::SystemTimer(parent); }
};

// A connection that only names the device at its other end.
class NamedConnection : public RPC::Connection {
public:
    explicit NamedConnection(const PeerKey& peer) : _peer(peer) {}
    const PeerKey& peerKey() const override { return _peer; }
    RPC::Connection* resolve() override { return this; }
    // Drops the packet and destroys the promise with it. The requests answer() examines are taken
    // from the hub's record, not from here.
    void send(const QByteArray&, const QByteArray&, std::unique_ptr<RPC::PromiseBase>) override {}
    Packet::State state() const override { return Packet::State::Connected; }
    QUrl peerAddress() const override { return QUrl(); }

private:
    PeerKey _peer;
};

// One instance serves all inputs, so lookup() and answer() must leave nothing behind in it.
// Members are built in declaration order, which matters here: map needs pool, hub needs key and
// map, and realmConnection needs realmKey.
struct World {
    // Runs after all members exist. Only the 0x22 realm gets a connection, so the 0x33 realm in
    // the look-up seeds stays unreachable.
    World() { hub.connections.insert(realmKey, &realmConnection); }

    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    PrivateKey key = fixedKey('\x11');
    CertificateHub hub{key, map};
    PeerKey realmKey = fixedKey('\x22').publicKey();
    NamedConnection realmConnection{realmKey};
    BodyNetwork network;
    SystemClock clock;
};

// The certificate of the realm of the answers (seed byte 0x22, connected)
// or of the look-ups (0x33, never connected).
PeerCertificate realmCertificate(const RPC::ProcedureIds& served, char seed)
{
    // The same seed gives the key, the address and the signature, so the certificate is
    // self-signed. The fixed freshness date does not depend on when the seeds are written.
    const PrivateKey realm = fixedKey(seed);
    PeerCertificate certificate;
    certificate.encodedPeerKey(realm.publicKey().encode())
        .freshness(QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC))
        .encodedProtocols(RPC::Protocol::Filter(served, 0.001).serialize())
        .encodedAddresses({"loopback:" + realm.publicKey().encodeBase64()});
    // Signing comes last, after every field has been set.
    certificate.sign(realm);
    return certificate;
}

QByteArray compact(const QJsonObject& json)
{
    return QJsonDocument(json).toJson(QJsonDocument::Compact);
}

void writeSeeds(const QString& directory)
{
    const QDir dir(directory);
    // Puts the mode byte in front; values 0 to 3 pass unchanged through the % 4 in
    // LLVMFuzzerTestOneInput.
    auto seed = [&](const char* name, char mode, const QByteArray& content) {
        FuzzFiles::writeFile(dir.filePath(name), QByteArray(1, mode) + content);
    };
    const PeerCertificate realm = realmCertificate(RegistrationClient::realmServiceIdentifiers(), '\x33');
    const QByteArray document = ModelToBix::convert(realm, true);
    seed("lookup", '\0', compact(QJsonObject{{"peer_certificate", toBase64Url(document)}}));
    // Offers only a default ProcedureId in place of the realm service's identifiers, aiming at the
    // refusal for a missing RealmService.
    seed("lookup-no-service", '\0',
         compact(QJsonObject{{"peer_certificate",
                              toBase64Url(ModelToBix::convert(realmCertificate({RPC::ProcedureId{}}, '\x33'), true))}}));
    seed("lookup-empty", '\0', "{}");
    // 0x40 is 64, so the body is padded to 1048576 - 128 + 64 = 1048512 bytes, 64 below the bound.
    seed("lookup-padded", '\1', QByteArray(1, '\x40') + compact(QJsonObject{{"peer_certificate", toBase64Url(document)}}));
    const QJsonObject answer{
        {"user", QJsonObject{{"name", "ada"}, {"is_guest", false}}},
        {"config", QJsonObject{{"peer_key", fixedKey('\x22').publicKey().encodeBase64()}, {"name", "Realm"}}},
        {"invitation", QJsonObject{{"invitation_private_key", QJsonObject{{"encrypted_private_key", "AAAA"},
                                                                          {"encrypted_private_key_salt", "AAAA"},
                                                                          {"public_key", "AAAA"}}},
                                   {"encrypted_invitations", QJsonArray{"AAAAAAAA", "BBBB"}}}}};
    seed("answer", '\2', compact(answer));
    seed("answer-array", '\2', "[]");
    // 0xc8 is 200, giving 200 * 5 = 1000 invitations, the largest count that is still taken.
    seed("answer-many", '\3', QByteArray(1, '\xc8') + compact(answer));
}

// The answer with its encrypted invitations replaced by count strings.
QByteArray withInvitations(const QByteArray& payload, int count)
{
    // A payload that is not a JSON object becomes an empty one, so the result still is an object
    // holding the invitations. Other fields of a valid answer are kept.
    QJsonObject answer = QJsonDocument::fromJson(payload).object();
    QJsonObject invitation = answer.value("invitation").toObject();
    QJsonArray boxes;
    for (int i = 0; i < count; ++i)
        boxes.append(QString::number(i));
    // Qt's JSON values are copies, so the array goes into the invitation first and the invitation
    // then back into the answer.
    invitation["encrypted_invitations"] = boxes;
    answer["invitation"] = invitation;
    return compact(answer);
}

// Replies arrive through queued calls, so events must run before a look-up can end. The limit of
// eight rounds is needed because a client waiting for its realm does not finish at all.
void settle(const QFuture<RegistrationClient::Response>& future)
{
    for (int round = 0; round < 8 && !future.isFinished(); ++round)
        QCoreApplication::processEvents();
}

// Passing no realm key is what makes the client look one up. The database is declared before the
// client and so outlives it.
void lookup(World& world, const QByteArray& body)
{
    CertificateDatabase certificates;
    world.hub.certificates = &certificates;
    world.network.body = body;
    auto client = std::make_unique<RegistrationClient>(world.hub, certificates, world.network, code, false,
                                                       QStringLiteral("https://api.invalid"), std::nullopt,
                                                       std::nullopt, std::nullopt, nullptr, world.clock);
    const QFuture<RegistrationClient::Response> future = client->future();
    settle(future);
    // Holds across inputs only because answer() clears the hub's record after taking its request.
    check(world.hub.sent.empty(), "a look-up sent to a realm that is not connected");
    if (future.isFinished()) {
        check(future.resultCount() == 0, "a look-up finished with a result");
        QStringList frames;
        try {
            future.result();
        } catch (const Exception& e) {
            // The frames tell the refusals apart; the whole list is compared, so an extra frame or
            // another order counts as a different failure.
            for (const EventLog::Frame& frame : e.event().frames())
                frames << frame.description();
        }
        const bool refused = frames == QStringList{"Realm Peer Key is Invalid", "Received invalid peer certificate."};
        const bool tooLarge = frames == QStringList{"The look-up answer is larger than 1048576 bytes."};
        const bool noService = frames == QStringList{"Peer doesn't support RealmService."};
        check(refused || tooLarge || noService, "a look-up failed otherwise");
        // With the next check, this ties a failed look-up's size refusal to the bound from both
        // sides: 1048576 bytes must not cause it, 1048577 must.
        check(!tooLarge || body.size() > RegistrationClient::maxLookupBodyBytes, "a body within the bound was refused");
        check(body.size() <= RegistrationClient::maxLookupBodyBytes || tooLarge, "a body over the bound was read");
    } else {
        // Waiting for a verified realm that offers the service.
        const QList<PeerCertificate> held = certificates.getCertificates(certificates.peers()).values();
        // The size is tested first, so first() is not called here on an empty list.
        check(held.size() == 1 && held.first().verify(), "waiting without one verified certificate");
        check(world.hub.peerImplements(held.first().peerKey(), "RealmService",
                                       RegistrationClient::realmServiceIdentifiers()),
              "waiting on a realm without the service");
    }
    // Destroying a waiting client has to finish its future, or whoever holds that future would
    // wait forever. This comes before the hub lets go of the database.
    client.reset();
    check(future.isFinished(), "a destroyed client left its future running");
    // Objects given to deleteLater() are freed only when this event is delivered; doing it now
    // keeps them from piling up over many inputs.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    world.hub.certificates = nullptr;
}

// Here the realm is known, connected and certified before the client is built, so the request goes
// out during construction and no events need to run.
void answer(World& world, const QByteArray& payload)
{
    CertificateDatabase certificates;
    world.hub.certificates = &certificates;
    // Must precede the client: the hub answers peerImplements() from this database.
    certificates.addCertificate(realmCertificate(RegistrationClient::realmServiceIdentifiers(), '\x22'), true);
    auto client = std::make_unique<RegistrationClient>(world.hub, certificates, world.network, code, false,
                                                       QStringLiteral("https://api.invalid"), world.realmKey,
                                                       std::nullopt, std::nullopt, nullptr, world.clock);
    check(world.hub.sent.size() == 1, "a registration did not send one request");
    // The request is moved out before the record is cleared, since its promise is still needed to
    // deliver the answer.
    FuzzSupport::RecordingHub::Sent sent = std::move(world.hub.sent.front());
    world.hub.clearSent();
    check(sent.procedureId == RPC::Catalogue::RealmService::RegisterUser::identifierBytes(),
          "the registration is not RegisterUser");
    // Comparing the whole object also rules out any field besides the hashed secret.
    check(RPC::Payload<QJsonObject>::decode(sent.payload) == QJsonObject{{"secret", RegistrationClient::hashSecret(code)}},
          "the request is not the digest alone");
    // The future is checked straight afterwards without settle(), so the client has to handle the
    // answer within this call.
    sent.promise->succeed(payload);
    sent.promise.reset();
    const QFuture<RegistrationClient::Response> future = client->future();
    check(future.isFinished(), "an answered registration did not finish");

    // Works out the expected verdict separately from the client. A payload that fails to decode
    // leaves it false; a missing or wrongly typed invitation reads as an empty array and is
    // acceptable.
    bool acceptable = false;
    try {
        const QJsonObject decoded = RPC::Payload<QJsonObject>::decode(payload);
        acceptable = decoded.value("invitation").toObject().value("encrypted_invitations").toArray().size()
                     <= RegistrationClient::maxEncryptedInvitations;
    } catch (const Serialization::Exception&) {
    }
    // Checks both directions: an acceptable answer must give one result, any other must not.
    check((future.resultCount() == 1) == acceptable, "an answer was taken or refused wrongly");
    if (acceptable)
        check(future.result().realmKey == world.realmKey, "the answer names another realm");
    client.reset();
    world.hub.certificates = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    // Has to come before the first input, which builds the static World and its hub.
    FuzzSupport::startHubWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first input, after LLVMFuzzerInitialize, and kept for the rest of the run.
    static World world;
    if (size < 1)
        return 0;
    const int mode = data[0] % 4;
    // A deep copy, so the edits below leave the fuzzer's own buffer untouched.
    QByteArray content(reinterpret_cast<const char*>(data) + 1, int(size) - 1);
    switch (mode) {
    case 0:
        lookup(world, content);
        break;
    case 1: {
        if (content.isEmpty())
            return 0;
        // Ranges from 1048448 (byte 0) to 1048703 (byte 255); 0x80 lands exactly on the bound and
        // 0x81 one byte over. The cast keeps bytes from 0x80 up from turning negative.
        const int target = int(RegistrationClient::maxLookupBodyBytes) - 128 + static_cast<unsigned char>(content[0]);
        content.remove(0, 1);
        // Trailing spaces are legal JSON whitespace, so padding does not change what the body
        // says. Content already longer than the target is passed on uncut.
        if (content.size() < target)
            content.append(QByteArray(target - content.size(), ' '));
        lookup(world, content);
        break;
    }
    case 2:
        answer(world, content);
        break;
    default:
        if (content.isEmpty())
            return 0;
        // Counts run from 0 to 255 * 5 = 1275 in steps of five, so 200 gives the permitted 1000
        // and 201 gives 1005, which must be refused.
        answer(world, withInvitations(content.mid(1), static_cast<unsigned char>(content[0]) * 5));
        break;
    }
    return 0;
}
