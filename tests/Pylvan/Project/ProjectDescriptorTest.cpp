/*
 * Creates project directories through ProjectDescriptor, changes their files or access list, loads
 * them again and checks the state and the answers that result. Settings and head logs are files of
 * their own, so removing, cutting or overwriting one imitates a single kind of damage. A
 * descriptor is destroyed before its directory is loaded again. DescriptorStatesTest adds a second
 * device and brings a project into a chosen state, from which peers, leases, head states and
 * signals are checked. The last tests hold a slow size call open and change the state while other
 * threads use the same descriptor.
 */
#include "DescriptorFixture.h"

#include "Pylvan/Model/PersistentStoragePeers.h"
#include "Pylvan/Sync/FilePersistentStoragePeerStore.h"
#include "Pylvan/Sync/NetworkUuidHash.h"
#include "Support/Thrown.h"
#include "Wemba/Model/Extension.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Util/Utilities.h"

#include <QThread>
#include <QtConcurrent>

#include <atomic>
#include <future>
#include <thread>

namespace ProjectDescriptorTestLocal {

using namespace DescriptorFixture;
using TestSupport::thrownMessage;

namespace {

using State = ProjectDescriptor::State;

// Hidden entries are listed too, so an unexpected leftover shows up, and the names are sorted so
// that they can be compared with a literal list.
QStringList entriesOf(const QString& path)
{
    QStringList names = QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    names.sort();
    return names;
}

Extension extensionOf(const QByteArray& bytes)
{
    // The type id has to match before the static_cast, which checks nothing itself. A record of
    // another type comes back as an empty Extension, so the caller's check of the name fails
    // instead of wrong memory being read.
    const ModelObject record = ModelFromBix::read(Extension::objectInfo(), bytes, true);
    if (record.constData()->typeId() != Extension::Type)
        return Extension();
    return Extension(static_cast<const Extension::Data*>(record.constData().get()));
}

} // namespace

TEST_F(DescriptorTest, ANewProjectIsActiveWithItsRootAsTheOnlyHead)
{
    Realm::Realm& realm = addRealm();
    auto descriptor = create(std::ref(realm));

    EXPECT_EQ(descriptor->state(), State::Active);
    ASSERT_EQ(descriptor->projectUuid().size(), 16);
    ASSERT_TRUE(descriptor->store());
    ASSERT_TRUE(descriptor->project());
    EXPECT_EQ(descriptor->project()->accessControl().uuid(), descriptor->projectUuid());

    // The only head is recorded by this device and names the root version. The head log
    // accordingly has one file, named after the device key in base64url form.
    const Set<DeviceHead> heads = descriptor->deviceHeads();
    ASSERT_EQ(heads.size(), 1);
    const DeviceHead own = *heads.begin();
    EXPECT_EQ(own.deviceId(), self().encode());
    EXPECT_EQ(own.versionIds(), Set<QByteArray>{descriptor->project()->headVersion()->versionId()});
    EXPECT_EQ(entriesOf(QDir(projectPath()).filePath("headlog")), QStringList{toBase64Url(self().encode())});

    const ProjectSettings settings = projectSettings();
    EXPECT_EQ(settings.get("uuid"), descriptor->projectUuid());
    EXPECT_EQ(settings.get("metaPrivateKey").size(), 32);
    EXPECT_EQ(settings.get("contentPrivateKey").size(), 32);
    EXPECT_NE(settings.get("metaPrivateKey"), settings.get("contentPrivateKey"));
    EXPECT_EQ(settings.get("ContentChunkingAlgorithm"), StreamChunker::smallChunks().configuration());
    EXPECT_EQ(settings.get("realm_key"), realm.peerKey().encode());
    EXPECT_FALSE(settings.has("contentRetentionSeconds"));
    EXPECT_EQ(descriptor->store()->metaKey().toQByteArray(), settings.get("metaPrivateKey"));
    EXPECT_EQ(descriptor->mountName(), "name");
}

TEST_F(DescriptorTest, ANewProjectWithoutARealmHasNoRealmKey)
{
    auto descriptor = create();
    EXPECT_FALSE(projectSettings().has("realm_key"));
    EXPECT_FALSE(descriptor->realm());
}

TEST_F(DescriptorTest, TheRetentionTimeIsWrittenAsFourBigEndianBytesUnlessZero)
{
    struct Case {
        QVariant retention;
        QByteArray expected; // empty: no setting
    };
    // 86400 is 0x00015180 (65536 + 20864), and 1 shows the padding to four bytes. Zero is stored
    // as no setting at all, for which get() returns an empty array.
    const QList<Case> cases{{86400, QByteArray::fromHex("00015180")}, {0, QByteArray()}, {1, QByteArray::fromHex("00000001")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retention.toString().toStdString());
        _settings.setValue("contentRetentionTime", c.retention);
        // create() makes a new project, so what the turn before left has to go first. Otherwise
        // the check for zero could find the setting written for 86400.
        QDir(projectPath()).removeRecursively();
        auto descriptor = create();
        const ProjectSettings settings = projectSettings();
        EXPECT_EQ(settings.has("contentRetentionSeconds"), !c.expected.isEmpty());
        EXPECT_EQ(settings.get("contentRetentionSeconds"), c.expected);
        if (!c.expected.isEmpty()) {
            EXPECT_EQ(descriptor->project()->contentRetentionSeconds(), c.retention.toUInt());
        }
    }
}

TEST_F(DescriptorTest, APersistentStoragePeerDeclaresItselfForANewProject)
{
    for (const bool storagePeer : {true, false}) {
        SCOPED_TRACE(storagePeer);
        _settings.setValue("isPersistentStoragePeer", storagePeer);
        QDir(projectPath()).removeRecursively();
        auto descriptor = create();
        // The declaration is read back through a separate store opened on the same path, so it
        // must have been written out and not just kept in the descriptor.
        FilePersistentStoragePeerStore store(descriptor->projectUuid(), pspPath(projectPath()), deviceKey());
        EXPECT_EQ(store.contains(self()), storagePeer);
        EXPECT_EQ(store.peerKeys().size(), storagePeer ? 1 : 0);
        if (storagePeer) {
            const PersistentStoragePeer declaration = *store.persistentStoragePeerObjects().begin();
            EXPECT_EQ(declaration.enabled(), 1);
            EXPECT_EQ(declaration.projectUuid(), descriptor->projectUuid());
            EXPECT_TRUE(declaration.isValid());
        }
    }
}

TEST_F(DescriptorTest, ANewProjectFailsWhereItsDirectoryCannotBeMade)
{
    // A plain file under the project's name stops a directory from being made there.
    QFile blocker(projectPath());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_EQ(thrownMessage([this] { create(); }), "Could not create ProjectStore path.");
}

TEST_F(DescriptorTest, AStoreThatCannotBeMadeFailsTheConstruction)
{
    _template = QJsonObject{{"type", "NoSuchType"}};
    // Only the prefix is compared, so the test does not depend on how the cause of the failure is
    // worded.
    EXPECT_TRUE(thrownMessage([this] { create(); }).startsWith("Could not construct ProjectDescriptor: "));
}

// Each row prepares the directory of a project made by this device, then
// loads it again.
TEST_F(DescriptorTest, AnExistingDirectoryLoadsInTheStateItsContentsGive)
{
    // prepare runs while the first descriptor is still open, as a row may need its access list.
    // hasStore and hasProject are separate because a joining project has a store but no project
    // yet.
    struct Row {
        const char* name;
        bool withRealm;
        std::function<void(DescriptorTest&, ProjectDescriptor&)> prepare;
        State state;
        bool hasStore;
        bool hasProject;
        QStringList remaining; // checked when not empty
    };
    // Each setting is a file named after its key, so deleting the file makes the setting missing
    // at the next load.
    const auto removeSetting = [](const QString& key) {
        return [key](DescriptorTest& test, ProjectDescriptor&) {
            ASSERT_TRUE(QFile::remove(QDir(test.projectPath()).filePath(key)));
        };
    };
    // Removal saves a list that no longer lets this device in.
    const auto markRemoved = [](DescriptorTest& test, ProjectDescriptor& descriptor) {
        // The device signs its own leaving, so the saved list has it as terminated. The marker
        // makes the next load finish the removal, and from then on the saved list stands in for
        // that of the project, which is no longer loaded.
        AccessControl left = descriptor.project()->accessControl();
        ASSERT_TRUE(left.leave(test.deviceKey()));
        ASSERT_TRUE(test.projectSettings().set("removed_acl", left.serialize()));
        QFile marker(QDir(test.projectPath()).filePath("Removed"));
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    };
    const QList<Row> rows{
        {"unchanged", false, [](DescriptorTest&, ProjectDescriptor&) {}, State::Active, true, true, {}},
        {"no metadata key", false, removeSetting("metaPrivateKey"), State::Idle, false, false, {}},
        {"no own head",
         false,
         [](DescriptorTest& test, ProjectDescriptor&) {
             ASSERT_TRUE(QFile::remove(QDir(QDir(test.projectPath()).filePath("headlog"))
                                           .filePath(toBase64Url(test.self().encode()))));
         },
         State::Joining,
         true,
         false,
         {}},
        // A cut write left the newest line torn: the head before it is
        // recorded again and the project loads.
        {"own head torn",
         false,
         [](DescriptorTest& test, ProjectDescriptor&) {
             QFile file(QDir(QDir(test.projectPath()).filePath("headlog")).filePath(toBase64Url(test.self().encode())));
             ASSERT_TRUE(file.open(QIODevice::Append));
             ASSERT_EQ(file.write("AAAAtorn"), 8);
         },
         State::Active,
         true,
         true,
         {}},
        // A power cut emptied the file: nothing to read, the project waits
        // for a peer's head.
        {"own head emptied",
         false,
         [](DescriptorTest& test, ProjectDescriptor&) {
             ASSERT_TRUE(QFile::resize(
                 QDir(QDir(test.projectPath()).filePath("headlog")).filePath(toBase64Url(test.self().encode())), 0));
         },
         State::Joining,
         true,
         false,
         {}},
        {"removal marker", false, markRemoved, State::Idle, false, false, {"removed_acl", "uuid"}},
        {"removal marker in a realm", true, markRemoved, State::Idle, false, false,
         {"realm_key", "removed_acl", "uuid"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both directories are cleared for each row, since the single entry expected in the
        // cleanup directory has to come from the current one.
        QDir(projectPath()).removeRecursively();
        QDir(cleanupPath()).removeRecursively();
        // Kept outside the block, because the descriptor has to be destroyed before load() opens
        // the same directory, and the uuid must still be there to compare.
        QByteArray uuid;
        {
            auto created = row.withRealm ? create(std::ref(addRealm())) : create();
            uuid = created->projectUuid();
            row.prepare(*this, *created);
        }
        auto loaded = load();
        EXPECT_EQ(loaded->state(), row.state);
        EXPECT_EQ(loaded->projectUuid(), uuid);
        EXPECT_EQ(bool(loaded->store()), row.hasStore);
        EXPECT_EQ(bool(loaded->project()), row.hasProject);
        if (!row.remaining.isEmpty()) {
            // The list is complete: the keys, the head log and the marker itself are gone. What
            // stays is the uuid, the saved access list and, in a realm, the realm key.
            EXPECT_EQ(entriesOf(projectPath()), row.remaining);
            // The content store went to the cleanup directory.
            EXPECT_EQ(entriesOf(cleanupPath()).size(), 1);
            // The removed list is what the project answers with now.
            EXPECT_TRUE(loaded->peers().isEmpty());
            EXPECT_TRUE(loaded->headState(self()).terminatedMember().isTerminated());
        }
        // The realm key outlives a removal, so a project that has become idle still finds its
        // realm.
        EXPECT_EQ(bool(loaded->realm()), row.withRealm);
    }
}

TEST_F(DescriptorTest, AMissingUuidIsTakenFromTheRemovedListAndWrittenAgain)
{
    // The directory gets nothing but this list: no uuid, no keys and no marker. The list alone is
    // enough to load an idle project.
    const AccessControl list(deviceKey());
    ASSERT_TRUE(QDir().mkpath(projectPath()));
    ASSERT_TRUE(projectSettings().set("removed_acl", list.serialize()));

    auto loaded = load();
    EXPECT_EQ(loaded->state(), State::Idle);
    EXPECT_EQ(loaded->projectUuid(), list.uuid());
    EXPECT_EQ(projectSettings().get("uuid"), list.uuid());
}

TEST_F(DescriptorTest, ADirectoryThatIsNoProjectIsRefused)
{
    // A load must not create the directory it failed to find. One that exists but is empty fails
    // later, because neither a uuid setting nor a removed list can name the project.
    EXPECT_EQ(thrownMessage([this] { load(); }), "Project path does not exists");
    EXPECT_FALSE(QFileInfo::exists(projectPath()));

    ASSERT_TRUE(QDir().mkpath(projectPath()));
    EXPECT_EQ(thrownMessage([this] { load(); }), "Could not get Project UUID from directory");
}

TEST_F(DescriptorTest, ARemovedListOfAnotherProjectStopsTheRemoval)
{
    {
        auto created = create();
    }
    // A newly made AccessControl has a uuid of its own, so the saved list contradicts the uuid
    // setting. load() then throws instead of going on with the removal that the marker asks for.
    ASSERT_TRUE(projectSettings().set("removed_acl", AccessControl(deviceKey()).serialize()));
    QFile marker(QDir(projectPath()).filePath("Removed"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    EXPECT_EQ(thrownMessage([this] { load(); }), "UUID and ACL UUID do not match");
}

TEST_F(DescriptorTest, DescriptorsCompareByUuid)
{
    // Projects known only through the list a removal kept.
    const AccessControl first(deviceKey());
    const AccessControl second(deviceKey());
    // The first two descriptors get the same list, and so the same uuid, in different directories:
    // equality must not depend on the path.
    const QList<QByteArray> lists{first.serialize(), first.serialize(), second.serialize()};
    std::vector<std::unique_ptr<ProjectDescriptor>> descriptors;
    for (int i = 0; i < lists.size(); ++i) {
        const QString path = projectsDir().filePath(QString::number(i));
        ASSERT_TRUE(QDir().mkpath(path));
        ASSERT_TRUE(ProjectSettings(QDir(path), deviceKey()).set("removed_acl", lists.at(i)));
        descriptors.push_back(loadAt(path));
    }
    EXPECT_TRUE(*descriptors[0] == *descriptors[1]);
    EXPECT_FALSE(*descriptors[0] == *descriptors[2]);
    EXPECT_FALSE(*descriptors[0] < *descriptors[1]);
    // The uuids differ from run to run, so the expected order is worked out here. Hex digits sort
    // like the unsigned bytes they stand for. Both directions are checked, so exactly one of the
    // two comparisons must be true.
    const bool firstIsLess = QByteArray(first.uuid()).toHex() < QByteArray(second.uuid()).toHex();
    EXPECT_EQ(*descriptors[0] < *descriptors[2], firstIsLess);
    EXPECT_EQ(*descriptors[2] < *descriptors[0], !firstIsLess);
}

// The states a descriptor of this device's project can load in, with a
// second device in the list or the head log.
class DescriptorStatesTest : public DescriptorTest {
protected:
    const PrivateKey other = PrivateKey::random();

    // Leaves the project, through the list of its head, in the state.
    void prepare(State state, std::optional<std::reference_wrapper<Realm::Realm>> realm)
    {
        QDir(projectPath()).removeRecursively();
        auto created = create(realm);
        // This is a copy: the second device becomes a member of the stored project only when
        // publish() is given the list. Idle and Joining skip that step, so the list on disk then
        // knows only this device.
        AccessControl list = created->project()->accessControl();
        admit(list, other);
        // Taken out now, because writeHead() needs it after the descriptor and its store are gone.
        SymmetricKey metaKey = created->store()->metaKey();
        switch (state) {
        case State::Idle:
            break;
        case State::Joining:
            break;
        case State::Active:
            publish(*created, list);
            break;
        case State::Left:
            ASSERT_TRUE(list.leave(deviceKey()));
            publish(*created, list);
            break;
        case State::Kicked:
            // The signer makes the difference. Here the other device ends the membership, while
            // for Left this device signs with its own key; isKicked() later tells the two apart.
            ASSERT_TRUE(list.kick(self(), other));
            publish(*created, list);
            break;
        case State::Removing:
            // FAIL() returns from prepare() only, not from the calling test. Projects are not
            // loaded in this state; it is passed through on the way from Left to Idle.
            FAIL();
        }
        created.reset();
        // Idle and Joining come from missing files and not from the list, so the files are removed
        // once the descriptor has been closed.
        if (state == State::Idle) {
            ASSERT_TRUE(QFile::remove(QDir(projectPath()).filePath("metaPrivateKey")));
        }
        if (state == State::Joining) {
            ASSERT_TRUE(QFile::remove(QDir(QDir(projectPath()).filePath("headlog"))
                                          .filePath(toBase64Url(self().encode()))));
            // With the own head gone, the other device's head is the only one in the log. It is
            // also the only trace of that peer, as the list that admits it was not published.
            writeHead(other, metaKey);
        }
    }
};

TEST_F(DescriptorStatesTest, ARealmProjectLeasesItsPeersOnlyWhileJoiningOrActive)
{
    Realm::Realm& realm = addRealm();
    for (const State state : {State::Idle, State::Joining, State::Active, State::Left, State::Kicked}) {
        for (const bool inRealm : {true, false}) {
            SCOPED_TRACE(Enum::toString(state).toStdString() + (inRealm ? " in a realm" : " without a realm"));
            prepare(state, inRealm ? std::optional(std::ref(realm)) : std::nullopt);
            // No lease may be left over from the turn before, or the counts below would mean
            // nothing.
            ASSERT_EQ(_hub.leaseCount(other.publicKey()), 0);
            auto loaded = load();
            ASSERT_EQ(loaded->state(), state);
            if (state != State::Idle) {
                EXPECT_TRUE(loaded->peers().contains(other.publicKey()));
            }
            // The peer is known in Left and Kicked as well, so there it is the state and not an
            // empty set of peers that keeps the count at 0.
            const bool leased = inRealm && (state == State::Joining || state == State::Active);
            EXPECT_EQ(_hub.leaseCount(other.publicKey()), leased ? 1 : 0);
            EXPECT_EQ(_hub.leaseCount(self()), 0);
            // The leases belong to the descriptor and end with it.
            loaded.reset();
            EXPECT_EQ(_hub.leaseCount(other.publicKey()), 0);
        }
    }
}

TEST_F(DescriptorStatesTest, LeavingActiveKeepsTheLeasesUpToDateAndRemovingDropsThem)
{
    Realm::Realm& realm = addRealm();
    prepare(State::Active, std::ref(realm));
    auto loaded = load();
    ASSERT_EQ(_hub.leaseCount(other.publicKey()), 1);
    // Each pair has the new state first and the old one second, in the order of the signal's
    // arguments.
    QList<QPair<State, State>> changes;
    QObject::connect(loaded.get(), &ProjectDescriptor::stateChanged,
                     [&changes](const State& newState, const State& oldState) {
                         changes.append({newState, oldState});
                     });

    // The refused change must leave the state at Active and emit nothing. Only the two changes
    // after it are counted below.
    EXPECT_EQ(thrownMessage([&] { loaded->updateState(State::Idle); }),
              "Invalid ProjectDescriptor state change. From Active to Idle.");
    loaded->updateState(State::Left);
    // A descriptor loaded in Left holds no lease, as the test above shows, but one that moves
    // there from Active keeps it until Removing.
    EXPECT_EQ(_hub.leaseCount(other.publicKey()), 1);
    loaded->updateState(State::Removing);
    EXPECT_EQ(_hub.leaseCount(other.publicKey()), 0);
    ASSERT_EQ(changes.size(), 2);
    EXPECT_EQ(changes.at(1).first, State::Removing);
    EXPECT_EQ(changes.at(1).second, State::Left);
}

TEST_F(DescriptorStatesTest, AJoiningProjectTellsEveryPeerOnlyItsHashedUuid)
{
    prepare(State::Joining, std::nullopt);
    auto loaded = load();
    ASSERT_EQ(loaded->state(), State::Joining);
    // A peer and the own key get the same kind of answer. Comparing with a HeadState that has only
    // the hash set checks at once that every other field is still at its default.
    for (const PeerKey& remote : {PeerKey(other.publicKey()), self()}) {
        const HeadState state = loaded->headState(remote);
        HeadState expected;
        // The hash takes in both device keys as well as the uuid, so the expected value has to be
        // worked out for each remote.
        expected.hashedUuid(NetworkUuidHash::hash(self(), remote, loaded->projectUuid()));
        EXPECT_EQ(state.hashedUuid().size(), 32);
        EXPECT_EQ(state, expected);
    }
}

TEST_F(DescriptorStatesTest, MembersLearnEveryHeadAndTheStoragePeers)
{
    // Has to be set before prepare(), because a device declares itself when the project is
    // created.
    _settings.setValue("isPersistentStoragePeer", true);
    prepare(State::Active, std::nullopt);
    auto loaded = load();
    // Any 32 bytes will do as a version id: the head is recorded although no such version exists
    // here.
    loaded->updateRemoteHead(DeviceHead::construct(other, {QByteArray(32, 'o')}));

    const HeadState state = loaded->headState(other.publicKey());
    EXPECT_EQ(state.hashedUuid(), NetworkUuidHash::hash(self(), other.publicKey(), loaded->projectUuid()));
    EXPECT_EQ(state.deviceHeads(), loaded->deviceHeads());
    EXPECT_EQ(state.deviceHeads().size(), 2);
    // An empty record tells the peer that its membership has not ended.
    EXPECT_EQ(state.terminatedMember(), AccessControlListMember());
    ASSERT_EQ(state.extensions().size(), 1);
    const Extension extension = extensionOf(*state.extensions().begin());
    EXPECT_EQ(extension.name(), "PersistentStoragePeers");
    EXPECT_EQ(extension.mandatory(), 0);
    // The storage peers travel inside the extension checked above. This accessor has to find the
    // device's own declaration in it.
    const Set<PersistentStoragePeer> storagePeers = state.persistentStoragePeers();
    ASSERT_EQ(storagePeers.size(), 1);
    EXPECT_EQ(storagePeers.begin()->peer(), self());
}

TEST_F(DescriptorStatesTest, AKickedPeerLearnsTheLatestRecordThatEndedIt)
{
    prepare(State::Active, std::nullopt);
    auto created = load();
    AccessControl list = created->project()->accessControl();
    ASSERT_TRUE(list.kick(other.publicKey(), deviceKey()));
    // The end signatures are told apart by their times.
    QThread::msleep(20);
    // Admitting the same key again adds a record beside the ended one. After the second kick the
    // list has two kicked records for one device, which the count of 2 below makes sure of.
    const AccessControlListMember second = admit(list, other, AccessControlListRole::Observer);
    ASSERT_TRUE(list.kick(other.publicKey(), deviceKey()));
    publish(*created, list);

    AccessControlListMember latest;
    int kicked = 0;
    // Works out the expected record without relying on the order of members(). The first kicked
    // record is taken as it is, because latest is still empty; another replaces it only if its end
    // signature is newer.
    for (const AccessControlListMember& member : created->project()->accessControl().members()) {
        if (!(member.deviceKey() == other.publicKey()) || !member.isKicked())
            continue;
        ++kicked;
        if (latest == AccessControlListMember() ||
            latest.endSignature().timestamp() < member.endSignature().timestamp())
            latest = member;
    }
    ASSERT_EQ(kicked, 2);

    const HeadState state = created->headState(other.publicKey());
    EXPECT_EQ(state.terminatedMember(), latest);
    // The kicked peer gets the record of its end and no heads or storage peers, which only members
    // learn.
    EXPECT_TRUE(state.deviceHeads().isEmpty());
    EXPECT_TRUE(state.extensions().isEmpty());
    Q_UNUSED(second)
}

TEST_F(DescriptorStatesTest, ADeviceThatLeftAnswersMembersWithItsRecordAndStrangersWithAnError)
{
    prepare(State::Left, std::nullopt);
    auto loaded = load();
    ASSERT_EQ(loaded->state(), State::Left);
    // A record that is terminated but not kicked is one the device ended itself. The asserts make
    // sure that the case under test is leaving and not a kick.
    const AccessControlListMember own = loaded->project()->accessControl().mostOpportune(self());
    ASSERT_TRUE(own.isTerminated());
    ASSERT_FALSE(own.isKicked());

    // A member still in the project learns that this device left.
    EXPECT_EQ(loaded->headState(other.publicKey()).terminatedMember(), own);
    EXPECT_TRUE(loaded->headState(other.publicKey()).deviceHeads().isEmpty());
    // Neither may sync: for itself the device gives its record, for a
    // stranger it refuses.
    EXPECT_EQ(loaded->headState(self()).terminatedMember(), own);
    const PeerKey stranger(PrivateKey::random().publicKey());
    EXPECT_EQ(thrownMessage([&] { loaded->headState(stranger); }),
              "Remote and local peers are not part of the Project.");
}

TEST_F(DescriptorStatesTest, AKickedDeviceTellsMembersNothingOfItsEnd)
{
    prepare(State::Kicked, std::nullopt);
    auto loaded = load();
    ASSERT_EQ(loaded->state(), State::Kicked);
    // Unlike after leaving, a member gets an empty record here. The kick shows only when the head
    // state is asked for with the own key.
    const HeadState state = loaded->headState(other.publicKey());
    EXPECT_EQ(state.terminatedMember(), AccessControlListMember());
    EXPECT_TRUE(state.deviceHeads().isEmpty());
    EXPECT_TRUE(loaded->headState(self()).terminatedMember().isKicked());
}

TEST_F(DescriptorStatesTest, PeersNeverHoldTheOwnKey)
{
    for (const State state : {State::Idle, State::Joining, State::Active, State::Left, State::Kicked}) {
        SCOPED_TRACE(Enum::toString(state).toStdString());
        prepare(state, std::nullopt);
        auto loaded = load();
        const Set<PeerKey> peers = loaded->peers();
        EXPECT_FALSE(peers.contains(self()));
        // An idle project has neither a head log nor a project open, so there is nothing to take
        // peers from. In the other states the second device comes from the list or, while joining,
        // from its head.
        EXPECT_EQ(peers, state == State::Idle ? Set<PeerKey>() : Set<PeerKey>{PeerKey(other.publicKey())});
    }
    // The own head is in the head log all the same.
    auto loaded = load();
    // The directory is still the one prepared last, for Kicked, so even a kicked device finds its
    // own head.
    EXPECT_FALSE(loaded->deviceHead(self()) == DeviceHead());
}

TEST_F(DescriptorStatesTest, RemoteHeadsAreRecordedAndTheOwnHeadIsRefused)
{
    prepare(State::Active, std::nullopt);
    auto loaded = load();
    QList<Set<PeerKey>> updates;
    QObject::connect(loaded.get(), &ProjectDescriptor::remoteHeadsUpdated,
                     [&updates](Set<PeerKey> devices) { updates.append(devices); });

    // The head is signed with the right key and is still refused, as this method takes only the
    // heads of other devices. The checks after it show that the refusal leaves the log unchanged
    // and emits no signal.
    const DeviceHead own = DeviceHead::construct(deviceKey(), {QByteArray(32, 's')});
    const DeviceHead before = loaded->deviceHead(self());
    EXPECT_EQ(thrownMessage([&] { loaded->updateRemoteHead(own); }), "Can't update own head.");
    EXPECT_EQ(loaded->deviceHead(self()), before);
    EXPECT_EQ(updates.size(), 0);

    const DeviceHead first = DeviceHead::construct(other, {QByteArray(32, 'a')});
    loaded->updateRemoteHead(first);
    ASSERT_EQ(updates.size(), 1);
    EXPECT_EQ(updates.at(0), Set<PeerKey>{PeerKey(other.publicKey())});
    EXPECT_EQ(loaded->deviceHead(other.publicKey()), first);

    // The same head again changes nothing and announces nothing.
    loaded->updateRemoteHead(first);
    EXPECT_EQ(updates.size(), 1);

    // Heads beyond the bounds never reach the log.
    Set<QByteArray> many;
    // The loop includes the limit itself and so makes one id too many, each different and 32 bytes
    // long. longId is a single id that is one byte too long. Each bound is thus broken on its own.
    for (int i = 0; i <= ProjectDescriptor::maxRemoteHeadVersionIds; ++i)
        many.insert(QByteArray::number(i).rightJustified(32, '0'));
    const Set<QByteArray> longId{QByteArray(ProjectDescriptor::maxRemoteVersionIdBytes + 1, 'l')};
    for (const Set<QByteArray>& ids : {many, longId}) {
        EXPECT_EQ(thrownMessage([&] { loaded->updateRemoteHead(DeviceHead::construct(other, ids)); }),
                  "Remote head is too large.");
    }
    EXPECT_EQ(loaded->deviceHead(other.publicKey()), first);
    EXPECT_EQ(updates.size(), 1);
}

TEST_F(DescriptorTest, AProjectWithoutAHeadLogRefusesRemoteHeads)
{
    {
        auto created = create();
    }
    // Without the metadata key the project loads idle, with no head log and no store. Recording a
    // head and asking about partial sync then throw, while the plain queries give empty values and
    // setting offline paths returns false.
    ASSERT_TRUE(QFile::remove(QDir(projectPath()).filePath("metaPrivateKey")));
    auto idle = load();
    const PrivateKey other = PrivateKey::random();
    EXPECT_EQ(thrownMessage([&] { idle->updateRemoteHead(DeviceHead::construct(other, {QByteArray(32, 'a')})); }),
              "No HeadLog is set.");
    EXPECT_TRUE(idle->deviceHeads().isEmpty());
    EXPECT_EQ(idle->deviceHead(other.publicKey()), DeviceHead());
    EXPECT_EQ(thrownMessage([&] { idle->allowPartialSync(); }), "No ProjectStore is set.");
    EXPECT_EQ(idle->contentStorageSize(), 0);
    EXPECT_EQ(idle->backendStorageSize(), 0);
    EXPECT_TRUE(idle->availableOfflinePaths().isEmpty());
    EXPECT_FALSE(idle->setAvailableOfflinePaths({"/"}));
}

TEST_F(DescriptorTest, PartialSyncNeedsAnotherStoragePeerAndTheContentKey)
{
    auto descriptor = create();
    EXPECT_FALSE(descriptor->allowPartialSync());

    const PrivateKey storage = PrivateKey::random();
    FilePersistentStoragePeerStore store(descriptor->projectUuid(), pspPath(projectPath()), deviceKey());
    PersistentStoragePeer declaration;
    declaration.projectUuid(descriptor->projectUuid());
    declaration.enabled(1);
    declaration.sign(storage);
    ASSERT_TRUE(store.update(declaration));
    // The declaration was written through a separate store, so a new descriptor is loaded to read
    // it from the files.
    descriptor.reset();
    descriptor = load();
    EXPECT_TRUE(descriptor->allowPartialSync());

    // Not on a device that keeps the project itself.
    descriptor.reset();
    PersistentStoragePeer own;
    // The descriptor is gone at this point, so the uuid has to come from the settings.
    own.projectUuid(projectSettings().get("uuid"));
    own.enabled(1);
    own.sign(deviceKey());
    FilePersistentStoragePeerStore again(projectSettings().get("uuid"), pspPath(projectPath()), deviceKey());
    // Both declarations are stored now. The device's own one decides, although the other storage
    // peer is still there.
    ASSERT_TRUE(again.update(own));
    descriptor = load();
    EXPECT_FALSE(descriptor->allowPartialSync());
}

TEST_F(DescriptorTest, TheMountNameIsTheSettingOrTheProjectName)
{
    auto descriptor = create();
    EXPECT_EQ(descriptor->mountName(), "name");
    EXPECT_TRUE(descriptor->setMountName("Mount ü"));
    EXPECT_EQ(descriptor->mountName(), "Mount ü");
    // The length is passed so that the bytes after the zero are stored as well; the name read back
    // ends at the zero. The setting changes under a live descriptor, which shows that mountName()
    // does not keep the name it was given before.
    ASSERT_TRUE(projectSettings().set("mountname", QByteArray("cut\0away", 8)));
    EXPECT_EQ(descriptor->mountName(), "cut");

    descriptor.reset();
    // Both sources of the name have to go. Without the setting it comes from the project, and
    // without the metadata key no project is loaded.
    ASSERT_TRUE(QFile::remove(QDir(projectPath()).filePath("mountname")));
    ASSERT_TRUE(QFile::remove(QDir(projectPath()).filePath("metaPrivateKey")));
    descriptor = load();
    EXPECT_EQ(thrownMessage([&] { descriptor->mountName(); }), "Could not get project pointer.");
}

TEST_F(DescriptorTest, SettingTheSameOfflinePathsAgainAnnouncesNothing)
{
    auto descriptor = create();
    int changes = 0;
    QObject::connect(descriptor.get(), &ProjectDescriptor::availableOfflinePathsChanged, [&changes] { ++changes; });
    EXPECT_TRUE(descriptor->setAvailableOfflinePaths({"/a/", "/b"}));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(descriptor->availableOfflinePaths(), (QStringList{"/a/", "/b"}));
    // True means that the paths are accepted, not that anything changed; the signal tells the
    // latter. A refused list, such as the one below without a leading slash, returns false and
    // emits nothing.
    EXPECT_TRUE(descriptor->setAvailableOfflinePaths({"/a/", "/b"}));
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(descriptor->setAvailableOfflinePaths({"no slash"}));
    EXPECT_EQ(changes, 1);
}

TEST_F(DescriptorTest, MovesGoThroughTheProjectsDirectory)
{
    auto descriptor = create();
    // A move onto the project's own directory is refused with a reason and
    // leaves the project where it is.
    EXPECT_FALSE(descriptor->moveProject(projectPath()).isEmpty());
    EXPECT_TRUE(QFileInfo::exists(QDir(projectPath()).filePath("uuid")));
    QString target;
    // The refusal must not leave a mark behind either, or the project would still count as due to
    // move.
    EXPECT_FALSE(descriptor->isMarkedForMove(&target));
    EXPECT_GT(descriptor->backendStorageSize(), 0);
}

TEST_F(DescriptorTest, AContentStoreAboveFourGibibytesReportsItsFullSize)
{
    _template = QJsonObject{{"type", "MemoryAsync"}};
    _factory.sized = true;
    auto descriptor = create();
    // This is 5368709127 bytes. The cast comes before the shift, which would overflow an int. A
    // size cut to 32 bits on its way would come out as 1073741831.
    const quint64 size = (quint64(5) << 30) + 7;
    // The result is set before the size is asked for, so unlike in the next test the call has
    // nothing to wait for.
    _factory.size.setResult(size);
    EXPECT_EQ(descriptor->contentStorageSize(), qint64(size));
}

// The size of a slow content store is waited for without the descriptor's
// mutex, so the synchronization thread and the RPC pool are served meanwhile.
TEST_F(DescriptorTest, ASlowSizeDoesNotBlockTheHeadState)
{
    _template = QJsonObject{{"type", "MemoryAsync"}};
    _factory.sized = true;
    auto descriptor = create();
    const PrivateKey other = PrivateKey::random();

    std::future<qint64> size = std::async(std::launch::async, [&] { return descriptor->contentStorageSize(); });
    // The size call is waiting on the store from here on.
    _factory.asked.future().waitForFinished();
    std::future<HeadState> state =
        std::async(std::launch::async, [&] { return descriptor->headState(other.publicKey()); });
    // A safety net against a hang, not a measure of speed.
    const bool answered = state.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The size is still outstanding, so the head state was answered while the other call was
    // waiting and not after it.
    EXPECT_EQ(size.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Set before the outcome is checked, so that both calls can end. The destructor of a future
    // from std::async waits for its task, and a store left without an answer would hang the test
    // instead of failing it.
    _factory.size.setResult(4096);
    EXPECT_TRUE(answered);
    EXPECT_EQ(size.get(), 4096);
    EXPECT_EQ(state.get().hashedUuid().size(), 32);
}

// The synchronization thread and the RPC pool ask for head states, peers and
// downloads and record heads while the main thread moves the state around.
TEST_F(DescriptorStatesTest, ReadersAndRecordersRunWhileTheStateChanges)
{
    Realm::Realm& realm = addRealm();
    prepare(State::Active, std::ref(realm));
    auto loaded = load();
    // Taken before the workers start, so that they share one version and need not ask for the
    // project while the state changes.
    const ProjectVersionPtr version = loaded->project()->headVersion();
    std::atomic<bool> stop{false};

    const auto work = [&](char tag) {
        int round = 0;
        while (!stop.load()) {
            ++round;
            const HeadState state = loaded->headState(other.publicKey());
            EXPECT_EQ(state.hashedUuid().size(), 32);
            EXPECT_FALSE(loaded->peers().contains(self()));
            // The tag and the round make each id new, 1 + 31 = 32 bytes long. No update is dropped
            // as a repeat of the last head, and the two workers never send the same one.
            loaded->updateRemoteHead(
                DeviceHead::construct(other, {QByteArray(1, tag) + QByteArray::number(round).rightJustified(31, '0')}));
            const DownloadInfoPtr entry = loaded->addVersionDownload(version, false);
            entry->addPeers({other.publicKey()});
            entry->setProgress(0.5);
            // The worker's own entry is still in the list, so this must hold whatever the other
            // one does. Each round removes what it added, so nothing is downloading once both have
            // ended.
            EXPECT_TRUE(loaded->isDownloading());
            loaded->removeDownload(entry, true, EventLog::Event());
            (void)loaded->downloads();
        }
    };
    // One worker has a thread of its own, the other runs in Qt's global pool. Both use the locals
    // of this test by reference, so both have to end before it returns.
    std::thread second(work, 's');
    QFuture<void> pooled = QtConcurrent::run(work, 'p');

    // The order matters, because updateState() throws on a change that is not allowed. Starting
    // from Active, each entry is a permitted step from the one before, and the last leads back to
    // the first. 40 rounds make 200 changes and end in Active.
    const QList<State> cycle{State::Left, State::Removing, State::Idle, State::Joining, State::Active};
    for (int i = 0; i < 40; ++i) {
        for (const State state : cycle)
            loaded->updateState(state);
        (void)loaded->headState(other.publicKey());
        (void)loaded->downloads();
    }
    stop = true;
    second.join();
    pooled.waitForFinished();
    EXPECT_EQ(loaded->state(), State::Active);
    EXPECT_FALSE(loaded->isDownloading());
    // Each round drops the lease in Removing and takes it again later. A count of 1 after 40
    // rounds means that none was lost or taken twice.
    EXPECT_EQ(_hub.leaseCount(other.publicKey()), 1);
}

} // namespace ProjectDescriptorTestLocal
