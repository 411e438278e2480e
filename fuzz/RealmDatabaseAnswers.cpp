// Hands registration answers to the end of a realm registration, as a realm
// server may send them, with a project database stand-in that keeps the
// invitations it receives. The first byte picks the way in:
//   0  the rest is the answer's JSON text, taken as a user registration
//   1  the same, taken as a persistent-peer registration
//   2  the rest holds parts: the configuration's and the user's JSON, then
//      plaintexts of invitations; the target assembles a well-formed answer
//      for the realm with the invitation key sealed under the code and each
//      plaintext boxed by the realm to it (a part starting with '!' is put
//      in as the box text itself)
// Every input ends cleanly: the future finishes; a refused answer leaves no
// file, no realm and no key behind; a taken one leaves exactly "config.json"
// and "current_user.json", which a new start loads as the same realm; the
// stand-in receives at most 1000 invitations, each of the answering realm.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes seeds to dir and exits.
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/RecordingHub.h"
#include "Pylvan/Access/AccessControlListMember.h"
#include "Pylvan/Access/PendingInvitation.h"
#include "Pylvan/Identity/EncryptedPrivateKey.h"
#include "Pylvan/Realm/Database.h"
#include "Pylvan/Realm/RegistrationClient.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/PersistentPeerKeys.h"
#include "Wemba/Networking/Relay/WantedRouters.h"
#include "Wemba/Serialization/Serialization.h"
#include "Wemba/Util/Promise.h"
#include "Wemba/Util/TimedNetworkAccessManager.h"
#include "Wemba/Util/Utilities.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThreadPool>

#include <memory>

namespace {

using FuzzSupport::check;
using FuzzSupport::fixedKey;
using RealmRef = std::reference_wrapper<Realm::Realm>;

const QString code = QStringLiteral("fuzz registration code");

// Keeps every invitation and answers each with a failure.
class Receiver : public Realm::InvitationReceiver {
public:
    QFuture<std::reference_wrapper<ProjectDescriptor>> receivedInvitation(const AccessControlListMember&,
                                                                           const PeerKey& realmKey,
                                                                           std::optional<PeerKey> sender,
                                                                           const std::optional<PrivateKey>&) override
    {
        realms.append(realmKey);
        senders += sender ? 1 : 0;
        return failure<std::reference_wrapper<ProjectDescriptor>>(QStringLiteral("not a project database"));
    }

    QList<PeerKey> realms;
    int senders = 0;
};

struct World {
    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    FuzzSupport::RecordingHub hub{fixedKey('\x11'), map};
    CertificateDatabase certificates;
    TimedNetworkAccessManager network{nullptr, std::chrono::seconds(5)};
    PrivateKey realm = fixedKey('\x22');
    PrivateKey invitationKey = fixedKey('\x33');
    // Sealed once: every opening costs a full key derivation.
    QJsonObject sealedKey = EncryptedPrivateKey(invitationKey, code).toJson();
};

World& world()
{
    static World* made = new World;
    return *made;
}

QByteArray compact(const QJsonObject& json)
{
    return QJsonDocument(json).toJson(QJsonDocument::Compact);
}

QJsonObject objectOf(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

QByteArray pendingInvitation(const QByteArray& uuid, const std::optional<PeerKey>& realm)
{
    AccessControlListMember member;
    member.aclUuid(uuid);
    PendingInvitation pending;
    pending.member(member);
    if (realm)
        pending.realmKey(*realm);
    pending.invitationKey(fixedKey('\x44'));
    return Serialization::For<PendingInvitation>::encode(pending);
}

QJsonObject configOf(const PeerKey& realm)
{
    return QJsonObject{{"name", "Realm"},
                       {"peer_key", realm.encodeBase64()},
                       {"current_version", "2.2.0"},
                       {"minimum_supported_version", "2.0.0"},
                       {"persistent_peers", QJsonArray{QJsonObject{{"peer_key", fixedKey('\x55').publicKey().encodeBase64()},
                                                                   {"title", "storage"}}}}};
}

void writeSeeds(const QString& directory)
{
    const QDir dir(directory);
    auto seed = [&](const char* name, char mode, const QByteArray& content) {
        FuzzFiles::writeFile(dir.filePath(name), QByteArray(1, mode) + content);
    };
    const PeerKey realm = fixedKey('\x22').publicKey();
    const QJsonObject user{{"name", "Ada"}, {"email", "ada@example.org"}, {"is_guest", false}};
    const QJsonObject answer{{"config", configOf(realm)}, {"user", user}};
    seed("answer", '\0', compact(answer));
    seed("answer-persistent", '\1', compact(answer));
    seed("answer-other-realm", '\0',
         compact(QJsonObject{{"config", configOf(fixedKey('\x66').publicKey())}, {"user", user}}));
    seed("answer-array", '\0', "[]");
    const QList<QByteArray> parts{compact(configOf(realm)), compact(user),
                                  pendingInvitation(QByteArray(16, 'a'), realm),
                                  "!not a box",
                                  pendingInvitation(QByteArray(16, 'b'), fixedKey('\x66').publicKey()),
                                  pendingInvitation(QByteArray(16, 'c'), std::nullopt)};
    seed("assembled", '\2', FuzzFiles::join(parts));
}

// The answer of mode 2 and the number of boxes in it.
QJsonObject assemble(World& w, const QList<QByteArray>& parts)
{
    QJsonArray boxes;
    for (int i = 2; i < parts.size(); ++i) {
        if (parts[i].startsWith('!'))
            boxes.append(QString::fromUtf8(parts[i].mid(1)));
        else
            boxes.append(toBase64Url(w.realm.encrypt(w.invitationKey.publicKey(), parts[i])));
    }
    QJsonObject config = objectOf(parts.value(0));
    if (config.isEmpty())
        config = configOf(w.realm.publicKey());
    return QJsonObject{{"config", config},
                       {"user", objectOf(parts.value(1))},
                       {"invitation", QJsonObject{{"invitation_private_key", w.sealedKey},
                                                  {"encrypted_invitations", boxes}}}};
}

void run(World& w, const QJsonObject& answer, bool withCode)
{
    const PeerKey realmKey = w.realm.publicKey();
    const QDir realms(FuzzFiles::freshDirectory(QStringLiteral("realms")));
    PersistentPeerKeys keys;
    Relay::WantedRouters routers;
    Receiver receiver;
    auto db = std::make_unique<Realm::Database>(realms, w.hub, w.certificates, w.network, routers, keys,
                                                QStringLiteral("https://api.invalid"), std::nullopt, std::nullopt,
                                                nullptr);
    db->setProjectDatabase(receiver);
    int added = 0;
    QObject::connect(db.get(), &Realm::Database::realmAdded, [&](const PeerKey& key) {
        check(key == realmKey, "realmAdded names another realm");
        check(db->realm(key).has_value(), "realmAdded before the realm is in the table");
        ++added;
    });

    Promise<RealmRef> promise;
    const Realm::Database::Registration registration =
        withCode ? Realm::Database::Registration(code) : Realm::Database::Registration(realmKey);
    db->registered(promise, registration, realmKey, answer);
    const QFuture<RealmRef> future = promise.future();
    check(future.isFinished(), "the registration did not finish");
    const QStringList entries = realms.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (future.resultCount() == 0) {
        check(entries.isEmpty(), "a refused answer left files");
        check(!db->realm(realmKey), "a refused answer left a realm");
        check(!keys.contains(realmKey) && routers.routers().isEmpty(), "a refused answer left keys");
        check(receiver.realms.isEmpty(), "a refused answer delivered invitations");
        check(added == 0, "a refused answer added a realm");
    } else {
        check(&future.result().get() == &db->realm(realmKey)->get(), "the future's realm is not the table's");
        check(entries == QStringList{realmKey.encodeBase64()}, "a taken answer made other entries");
        QStringList files = QDir(realms.filePath(entries.first()))
                                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        files.sort();
        check(files == (QStringList{"config.json", "current_user.json"}), "a taken answer wrote other files");
        check(keys.contains(realmKey) && routers.routers().contains(realmKey), "a taken realm's keys are missing");
        check(added == 1, "a taken answer did not add the realm once");
        check(receiver.realms.size() <= Realm::RegistrationClient::maxEncryptedInvitations,
              "more invitations than an answer may carry");
        check(withCode || receiver.realms.isEmpty(), "a persistent-peer registration delivered invitations");
        for (const PeerKey& key : receiver.realms)
            check(key == realmKey, "an invitation of another realm was delivered");
        check(receiver.senders == 0, "a realm invitation came with a sender");
    }
    db.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // What was written loads at the next start, as the same realm.
    if (future.resultCount() == 1) {
        PersistentPeerKeys reloadedKeys;
        Relay::WantedRouters reloadedRouters;
        try {
            Realm::Database reloaded(realms, w.hub, w.certificates, w.network, reloadedRouters, reloadedKeys,
                                     QStringLiteral("https://api.invalid"), std::nullopt, std::nullopt, nullptr);
            check(reloaded.realms().size() == 1 && reloaded.realm(realmKey).has_value(),
                  "the written realm loads as another");
        } catch (const Exception&) {
            check(false, "the written realm does not load");
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    FuzzSupport::startHubWorld();
    world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    World& w = world();
    switch (data[0] % 3) {
    case 0:
    case 1:
        run(w, objectOf(QByteArray(reinterpret_cast<const char*>(data) + 1, int(size) - 1)), data[0] % 3 == 0);
        break;
    default: {
        const QList<QByteArray> parts = FuzzFiles::split(data + 1, size - 1, 1100);
        run(w, assemble(w, parts), true);
        break;
    }
    }
    return 0;
}
