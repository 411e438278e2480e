#pragma once

// The realm database's world: a device and realms on real hubs of the
// in-process loopback network, the realms answering registrations through
// their stand-ins, the makers' API stand-in, a real project database on the
// device's hub, and the registration answers with their sealed invitations.
#include "Pylvan/Access/AccessControlMemberFixture.h"
#include "Pylvan/Realm/Support/RealmTesting.h"
#include "Pylvan/Realm/Support/RegistrationTesting.h"

#include "Pylvan/Access/PendingInvitation.h"
#include "Pylvan/Identity/EncryptedPrivateKey.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Realm/Database.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Networking/PersistentPeerKeys.h"
#include "Wemba/Networking/Relay/WantedRouters.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Serialization/Serialization.h"
#include "Wemba/Util/TimedNetworkAccessManager.h"
#include "Wemba/Util/Utilities.h"

#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace DatabaseTesting {

// The inviting side of a project: members inviting a device.
struct Inviter : MemberFixture::MemberTest {
    void TestBody() override {}
    MemberFixture::Invitation inviteDevice(const PublicKey& device, const QByteArray& uuid) const
    {
        return invite(DeviceInvitation(PublicKeyObject::fromPublicKey(device)), AccessControlListRole::Participant,
                      uuid);
    }
};

// The plaintext of one realm-delivered invitation: the pending record naming
// the realm (when given) and carrying the invitation key.
inline QByteArray pendingBytes(const MemberFixture::Invitation& invitation, const std::optional<PeerKey>& realm)
{
    PendingInvitation pending;
    pending.member(invitation.member);
    if (realm)
        pending.realmKey(*realm);
    pending.invitationKey(invitation.invitationKey);
    return Serialization::For<PendingInvitation>::encode(pending);
}

// An answer's "invitation": the invitation key sealed under the code, and
// each plaintext boxed by the realm to it.
inline QJsonObject invitationJson(const QString& code, const PrivateKey& realm, const QList<QByteArray>& plaintexts,
                                  const PrivateKey& invitationKey = PrivateKey::random())
{
    QJsonArray boxes;
    for (const QByteArray& plaintext : plaintexts)
        boxes.append(toBase64Url(realm.encrypt(invitationKey.publicKey(), plaintext)));
    return QJsonObject{{"invitation_private_key", EncryptedPrivateKey(invitationKey, code).toJson()},
                       {"encrypted_invitations", boxes}};
}

inline QJsonObject answer(const PeerKey& realm, const QJsonObject& invitation = {},
                          const QJsonObject& user = RealmTesting::userJson())
{
    QJsonObject json{{"config", RealmTesting::configJson(realm)}, {"user", user}};
    if (!invitation.isEmpty())
        json.insert("invitation", invitation);
    return json;
}

// A receiver standing in for the project database: it keeps every
// invitation and fails each future.
class RecordingReceiver : public Realm::InvitationReceiver {
public:
    struct Call {
        AccessControlListMember member;
        PeerKey realm;
        std::optional<PrivateKey> invitationKey;
    };

    QFuture<std::reference_wrapper<ProjectDescriptor>> receivedInvitation(
        const AccessControlListMember& member, const PeerKey& realmKey, std::optional<PeerKey>,
        const std::optional<PrivateKey>& invitationKey) override
    {
        calls.append({member, realmKey, invitationKey});
        return failure<std::reference_wrapper<ProjectDescriptor>>(QStringLiteral("not a project database"));
    }

    QList<Call> calls;
};

// The device, one realm answering registrations, the API stand-in, and the
// device's network stack parts the database feeds.
class RealmDatabaseTest : public ::testing::Test {
protected:
    RealmDatabaseTest()
    {
        Cryptography::init();
        realm.meet(device);
        device.meet(realm);
    }
    ~RealmDatabaseTest() override
    {
        // The projects hold the realms' references.
        projects.reset();
        database.reset();
        pool.waitForDone();
        HubDevices::drainEvents();
    }

    QDir dataDir() const { return QDir(temp.path()); }
    QDir realmsDir() const { return QDir(temp.filePath("realms")); }
    QString realmDir(const PeerKey& key) const { return realmsDir().filePath(key.encodeBase64()); }

    // A database as a start of the daemon builds it; the previous one goes.
    Realm::Database& open(std::optional<VersionNumber> ownVersion = std::nullopt)
    {
        database.reset();
        HubDevices::drainEvents();
        added.clear();
        database = std::make_unique<Realm::Database>(realmsDir(), device.hub(), device.hub().certificates(), network,
                                                     routers, keys, api.url(), std::nullopt, std::nullopt, nullptr,
                                                     ownVersion);
        QObject::connect(database.get(), &Realm::Database::realmAdded, [this](const PeerKey& key) {
            added.append({key, database->realm(key).has_value()});
        });
        return *database;
    }

    // The real project database on the device's hub, loaded, receiving the
    // realm database's invitations.
    ProjectDatabase& openProjects()
    {
        projects = std::make_unique<ProjectDatabase>(device.hub(), eventLog, dataDir(), settings, statistics,
                                                     *database, nullptr);
        bool loaded = false;
        QObject::connect(projects.get(), &ProjectDatabase::projectsLoaded, [&] { loaded = true; });
        projects->load();
        EXPECT_TRUE(pumpUntil([&] { return loaded; }));
        database->setProjectDatabase(*projects);
        return *projects;
    }

    template <typename T>
    QFuture<T> settled(QFuture<T> future)
    {
        EXPECT_TRUE(pumpUntil([&] { return future.isFinished(); }));
        return future;
    }

    QStringList filesOf(const PeerKey& key) const
    {
        QStringList files = QDir(realmDir(key)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        files.sort();
        return files;
    }

    struct Added {
        PeerKey key;
        bool found;
    };

    QTemporaryDir temp;
    QThreadPool pool;
    RegistrationTesting::Node device{pool, {}};
    RegistrationTesting::Node realm{pool, RegistrationTesting::realmProcedures()};
    RegistrationTesting::RealmStandIn realmSide{realm.device.map};
    RegistrationTesting::ApiStandIn api;
    TimedNetworkAccessManager network{nullptr, std::chrono::seconds(5)};
    PersistentPeerKeys keys;
    Relay::WantedRouters routers;
    PylvanEventLog eventLog;
    Settings::FromMap settings{{}};
    StatisticsCollector statistics{settings, false};
    std::unique_ptr<Realm::Database> database;
    std::unique_ptr<ProjectDatabase> projects;
    QList<Added> added;
    Inviter inviter;
};

} // namespace DatabaseTesting
