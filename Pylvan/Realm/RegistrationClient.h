#pragma once

#include "Pylvan/Realm/Clock.h"
#include "Pylvan/Realm/DeviceKey.h"
#include "Pylvan/Realm/UserKey.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"
#include "Wemba/Networking/RPC/Sender.h"
#include "Wemba/Util/DelayedDestructor.h"
#include "Wemba/Util/Promise.h"

#include <QFuture>
#include <QJsonObject>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class CertificateDatabase;
class INetworkAccessManager;

namespace RPC {
class Hub;
}

namespace Realm {

class Timer;

// Registers this device, as a user's device, at a realm with the user's
// registration code. The code never leaves the device: only its digest (see
// hashSecret) is sent. Without a realm key the client asks the API service
// which realm the digest belongs to (GET <api>/realms/lookup_pod with the
// query item "hashed_secret"), trusts the realm's certificate from the
// answer, and then calls "RealmService::RegisterUser" on the realm with
// {"secret": digest} (plus "user_key" and "device_key" when both are given).
//
//   auto* client = new RegistrationClient(hub, certificates, network, code, false, apiUrl,
//                                         std::nullopt, std::nullopt, std::nullopt, owner);
//   QFuture<RegistrationClient::Response> done = client->future();
//
// The client starts at construction and lives on the thread that made it
// (the main thread), where the hub and the network access manager live. Its
// future finishes exactly once; destroying the client first fails it with
// "The promise was destroyed before it finished." and drops a late answer.
// The answer of the realm may arrive on any thread: it only finishes the
// promise.
class RegistrationClient : public QObject {
    Q_OBJECT
public:
    // What the realm answered to the registration.
    struct Response {
        Response(const PeerKey& realmKey, QJsonObject&& json) : realmKey(realmKey), json(std::move(json)) {}

        PeerKey realmKey;
        QJsonObject json;
    };

    // The longest wait for a connection to the realm.
    static constexpr qint64 connectTimeoutMs = 15000;
    // A look-up answer with a longer body is refused before it is parsed.
    static constexpr qint64 maxLookupBodyBytes = 1024 * 1024;
    // A registration answer whose "invitation" carries more encrypted
    // invitations is refused.
    static constexpr int maxEncryptedInvitations = 1000;

    // secretIsHashed: the secret is already a digest and is sent as given.
    // With a realm key no look-up is made. The clock makes the wait for the
    // realm's connection.
    RegistrationClient(RPC::Hub& hub, CertificateDatabase& certificates, INetworkAccessManager& network,
                       const QString& secret, bool secretIsHashed, const QString& apiUrl,
                       std::optional<PeerKey> realmKey, std::optional<UserKey> userKey,
                       std::optional<DeviceKey> deviceKey, QObject* parent = nullptr,
                       Clock& clock = Clock::system());
    ~RegistrationClient() override;

    QFuture<Response> future() const { return _promise.future(); }

    // The digest of a registration code: base64url (without "=") of the
    // Keccak-256 (Keccak padding, not SHA3-256) of its UTF-8 bytes, 43
    // characters.
    static QString hashSecret(const QString& secret);
    // The look-up URL for the digest under the API's base URL; the digest is
    // a percent-encoded query item, whatever characters it holds.
    static QUrl lookupUrl(const QString& apiUrl, const QString& hashedSecret);
    // The procedure identifiers a realm must offer as "RealmService".
    static const RPC::ProcedureIds& realmServiceIdentifiers();

    // The realm of a look-up answer's body: adds its certificate to the
    // database and gives its key. Throws RuntimeException "Received invalid
    // peer certificate." under the frame "Realm Peer Key is Invalid" when
    // the body holds no certificate that verifies, and RuntimeException
    // "The look-up answer is larger than 1048576 bytes." for a body over
    // maxLookupBodyBytes, before reading it.
    static PeerKey realmOfLookupBody(const QByteArray& body, CertificateDatabase& certificates);
    // Throws RuntimeException "The registration answer holds more than 1000
    // encrypted invitations." when the answer's "invitation" does.
    static void checkRegistrationAnswer(const QJsonObject& answer);

public slots:
    // Sends the registration when the realm is connected and offers
    // "RealmService"; otherwise waits for the connection (at most 15 s
    // after the first attempt).
    void sendRegistrationRequest();
    void onPeerConnected(const PeerKey& peerKey);

private:
    void attempt(bool fromTimer);
    void startLookup(const QString& apiUrl);
    void onLookupData();
    void onLookupFinished();
    void useRealm(const PeerKey& realmKey);
    void fail(const Exception& e);
    bool finished() const;

    QString _hashedSecret;
    std::optional<PeerKey> _realmKey;
    std::optional<UserKey> _userKey;
    std::optional<DeviceKey> _deviceKey;
    std::optional<Packet::Lease> _lease;
    RPC::Hub& _hub;
    INetworkAccessManager& _network;
    RPC::Sender<RegistrationClient> _sender;
    CertificateDatabase& _certificates;
    Promise<Response> _promise;
    Timer* _timer;
    qunique_ptr<QNetworkReply> _reply;
    bool _replyTooLarge = false;
    bool _sent = false;
};

} // namespace Realm
