#include "JoinFixture.h"

#include "Pylvan/Model/DeviceHead.h"
#include "Pylvan/Project/ProjectTotals.h"
#include "Pylvan/ProjectDatabase/ProjectDirMover.h"
#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Cryptography/SecureByteArray.h"
#include "Wemba/Model/Extension.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>

#include <atomic>
#include <functional>
#include <thread>

#include <csignal>
#include <cstdio>
#include <map>
#include <set>

namespace DescriptorLifecycleTestLocal {

using namespace DescriptorFixture;
using TestSupport::LogCapture;
using TestSupport::thrownMessage;

namespace {

using State = ProjectDescriptor::State;

const QList<State> allStates{State::Idle,   State::Joining, State::Active,
                             State::Left,   State::Kicked,  State::Removing};

// The lifecycle, written out: the states each state may be entered from.
const std::map<State, std::set<State>> enteredFrom{
    {State::Idle, {State::Removing}},
    {State::Joining, {State::Idle, State::Kicked}},
    {State::Active, {State::Joining}},
    {State::Left, {State::Joining, State::Active}},
    {State::Kicked, {State::Joining, State::Active}},
    {State::Removing, {State::Left, State::Kicked}},
};

bool allowed(State from, State to)
{
    return enteredFrom.at(to).count(from) != 0;
}

// Walks the descriptor to the state through allowed transitions.
void moveTo(ProjectDescriptor& descriptor, State target)
{
    // Breadth first over the table, from the state read once: another thread
    // may move the descriptor meanwhile, and the path must end where the
    // search began (the steps then fail with the descriptor's own error).
    const State start = descriptor.state();
    std::map<State, State> previous;
    QList<State> queue{start};
    previous[start] = start;
    while (!queue.isEmpty() && previous.count(target) == 0) {
        const State at = queue.takeFirst();
        for (const State next : allStates) {
            if (previous.count(next) == 0 && allowed(at, next)) {
                previous[next] = at;
                queue.append(next);
            }
        }
    }
    QList<State> path;
    for (State at = target; at != start; at = previous.at(at))
        path.prepend(at);
    for (const State step : path)
        descriptor.updateState(step);
}

QByteArray extension(const QString& name, const QByteArray& value, quint8 mandatory)
{
    return ModelToBix::convert(Extension(name, value, mandatory), true);
}

class LifecycleTest : public JoinTest {
protected:
    QList<QPair<State, State>> _changes;

    void record(ProjectDescriptor& descriptor)
    {
        QObject::connect(&descriptor, &ProjectDescriptor::stateChanged,
                         [this](const State& newState, const State& oldState) {
                             _changes.append({newState, oldState});
                         });
    }
};

} // namespace

TEST_F(LifecycleTest, EveryAllowedTransitionSucceedsAndEveryOtherIsRefused)
{
    auto descriptor = create();
    record(*descriptor);
    for (const State from : allStates) {
        for (const State to : allStates) {
            SCOPED_TRACE((Enum::toString(from) + " -> " + Enum::toString(to)).toStdString());
            moveTo(*descriptor, from);
            ASSERT_EQ(descriptor->state(), from);
            _changes.clear();
            if (allowed(from, to)) {
                descriptor->updateState(to);
                EXPECT_EQ(descriptor->state(), to);
                ASSERT_EQ(_changes.size(), 1);
                EXPECT_EQ(_changes.at(0), qMakePair(to, from));
            } else {
                EXPECT_EQ(thrownMessage([&] { descriptor->updateState(to); }),
                          QStringLiteral("Invalid ProjectDescriptor state change. From %1 to %2.")
                              .arg(Enum::toString(from), Enum::toString(to)));
                EXPECT_EQ(descriptor->state(), from);
                EXPECT_TRUE(_changes.isEmpty());
            }
        }
    }
    moveTo(*descriptor, State::Idle);
    EXPECT_EQ(thrownMessage([&] { descriptor->updateState(State::Active); }),
              "Invalid ProjectDescriptor state change. From Idle to Active.");
    EXPECT_THROW(descriptor->updateState(State(6)), RuntimeException);
    EXPECT_EQ(descriptor->state(), State::Idle);
}

// Each row changes the format entries of a real kit; a refused kit writes
// nothing, so the device stays Idle with no keys and no store.
TEST_F(LifecycleTest, JoinKitFormatsAreReadOrRefusedBeforeAnythingIsWritten)
{
    createInviter();
    const ProjectInvitation invitation =
        invite(AccessControlListRole::Participant, PeerKey(PrivateKey::random().publicKey()));
    const JoinKit base = _inviter->project()->createJoinKit(AccessControlListRole::Participant);
    ASSERT_TRUE(base.isValid());

    Set<QByteArray> tooMany;
    for (int i = 0; i <= JoinKit::maximumExtensions; ++i)
        tooMany.insert(extension("Optional" + QString::number(i), "x", 0));
    const QByteArray unknown = extension("AnExtensionFromTheFuture", "x", 1);
    const struct {
        const char* name;
        Set<QByteArray> extensions;
        QString refusal; // empty: accepted
        QString announced;
    } rows[] = {
        {"unknown mandatory", {JoinKit::dataVersionExtension(1), unknown},
         "Unsupported extension found in JoinKit: AnExtensionFromTheFu", "Received unsupported project join kit."},
        {"unknown mandatory beside version 2", {JoinKit::dataVersionExtension(2), unknown},
         "Unsupported extension found in JoinKit: AnExtensionFromTheFu", "Received unsupported project join kit."},
        {"version 2", {JoinKit::dataVersionExtension(2)}, "Unsupported data version. Received v2, our max is v1.",
         "Unsupported project data version."},
        {"version x", {extension("DataVersion", "x", 0)}, "Failed to get data version from JoinKit extension.", ""},
        {"malformed", {QByteArray("no record")}, "Malformed extension in JoinKit", ""},
        {"too many", tooMany, "JoinKit has too many or too large extensions.", ""},
        // Read, but refused by the content store.
        {"version 0", {JoinKit::dataVersionExtension(0)}, "Could not construct ProjectDescriptor.", ""},
        {"unknown optional", {JoinKit::dataVersionExtension(1), extension("Later", "x", 0)}, "", ""},
        {"no entries", {}, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QDir(projectPath()).removeRecursively();
        auto descriptor = fromInvitation(invitation);
        QStringList announced;
        QObject::connect(descriptor.get(), &ProjectDescriptor::unsupportedFormat,
                         [&announced](const QString& message) { announced.append(message); });
        JoinKit kit = base;
        kit.extensions(row.extensions);
        if (row.refusal.isEmpty()) {
            deliver(*descriptor, kit, {});
            EXPECT_EQ(descriptor->state(), State::Joining);
            EXPECT_TRUE(announced.isEmpty());
            continue;
        }
        EXPECT_EQ(thrownMessage([&] { descriptor->receivedJoinKit(kit, {}); }), row.refusal);
        EXPECT_EQ(announced, row.announced.isEmpty() ? QStringList() : QStringList{row.announced});
        EXPECT_EQ(descriptor->state(), State::Idle);
        EXPECT_FALSE(projectSettings().has("metaPrivateKey"));
        EXPECT_FALSE(QFileInfo::exists(QDir(projectPath()).filePath("store")));
        EXPECT_FALSE(descriptor->store());
    }
}

TEST_F(LifecycleTest, KitsThatCannotBeOpenedAndKitsOutsideIdleOrKickedAreRefused)
{
    createInviter();
    const ProjectInvitation invitation =
        invite(AccessControlListRole::Participant, PeerKey(PrivateKey::random().publicKey()));
    const JoinKit base = _inviter->project()->createJoinKit(AccessControlListRole::Participant);
    JoinKit otherProject = base;
    otherProject.accessControl(AccessControl(deviceKey()).serialize());
    JoinKit shortKey = base;
    shortKey.metadataKey(QByteArray(31, 'k'));
    JoinKit badList = base;
    badList.accessControl("not a list");
    for (const JoinKit& kit : {JoinKit(), otherProject, shortKey, badList}) {
        QDir(projectPath()).removeRecursively();
        auto descriptor = fromInvitation(invitation);
        EXPECT_THROW(descriptor->receivedJoinKit(kit, {}), RuntimeException);
        EXPECT_EQ(descriptor->state(), State::Idle);
        EXPECT_FALSE(projectSettings().has("metaPrivateKey"));
    }
    EXPECT_EQ(thrownMessage([&] { fromInvitation(invitation)->receivedJoinKit(otherProject, {}); }),
              "Joinkit is invalid.");

    // The inviter's own project is Active.
    EXPECT_EQ(thrownMessage([&] { _inviter->receivedJoinKit(base, {}); }),
              "Received JoinKit but the ProjectDescriptor is not in the 'Idle' or 'Kicked' state but in 'Active' "
              "state.");
    EXPECT_EQ(_inviter->state(), State::Active);
    EXPECT_TRUE(_inviter->project());
}

TEST_F(LifecycleTest, AValidKitLeadsToJoiningWithTheOtherDevicesHeadsOnly)
{
    createInviter();
    auto descriptor = fromInvitation(invite(AccessControlListRole::Participant, PeerKey(PrivateKey::random().publicKey())));
    const JoinKit kit = _inviter->project()->createJoinKit(AccessControlListRole::Participant);
    Set<DeviceHead> heads = _inviter->deviceHeads();
    ASSERT_EQ(heads.size(), 1);
    const DeviceHead inviterHead = *heads.begin();
    // A head in this device's name that the inviter got from somewhere.
    heads.insert(DeviceHead::construct(deviceKey(), {QByteArray(32, 'o')}));
    QList<Set<PeerKey>> updated;
    QObject::connect(descriptor.get(), &ProjectDescriptor::remoteHeadsUpdated,
                     [&updated](Set<PeerKey> devices) { updated.append(devices); });
    record(*descriptor);

    deliver(*descriptor, kit, heads);
    EXPECT_EQ(descriptor->state(), State::Joining);
    EXPECT_EQ(_changes, (QList<QPair<State, State>>{{State::Joining, State::Idle}}));
    EXPECT_EQ(descriptor->deviceHead(self()), DeviceHead());
    EXPECT_EQ(descriptor->deviceHead(inviterKey()), inviterHead);
    EXPECT_EQ(updated, QList<Set<PeerKey>>{Set<PeerKey>{inviterKey()}});
    EXPECT_EQ(entriesOf(QDir(projectPath()).filePath("headlog")), QStringList{toBase64Url(inviterKey().encode())});
    EXPECT_FALSE(descriptor->project());
    ASSERT_TRUE(descriptor->store());
    EXPECT_EQ(descriptor->store()->metaKey().toQByteArray(), kit.metadataKey());
    const ProjectSettings settings = projectSettings();
    EXPECT_EQ(settings.get("metaPrivateKey"), kit.metadataKey());
    EXPECT_EQ(settings.get("contentPrivateKey"), kit.contentKey());
    EXPECT_EQ(settings.get("uuid"), descriptor->projectUuid());
    EXPECT_TRUE(QFileInfo::exists(QDir(projectPath()).filePath("store/content")));
    // Joining tells peers only the hashed uuid.
    EXPECT_TRUE(descriptor->headState(inviterKey()).deviceHeads().isEmpty());
    // A second kit finds the project Joining.
    EXPECT_EQ(thrownMessage([&] { descriptor->receivedJoinKit(kit, {}); }),
              "Received JoinKit but the ProjectDescriptor is not in the 'Idle' or 'Kicked' state but in 'Joining' "
              "state.");

    // A restart finds the keys and no head of this device.
    descriptor.reset();
    EXPECT_EQ(load()->state(), State::Joining);
}

// What a join kit cut short at any point leaves in the project directory:
// without "metaPrivateKey" the project loads Idle and the kit sent again
// takes it to Joining with its store, keys and the inviter's head, whatever
// half-made store, stale settings or head log lay there. Each row is a cut.
TEST_F(LifecycleTest, AKitCutShortBeforeTheMetadataKeyIsTakenAgainFromIdle)
{
    struct Cut {
        const char* name;
        // Writes what the cut left, given the directory and the kit.
        std::function<void(const QString&, const JoinKit&)> leave;
    };
    const auto write = [](const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    const std::vector<Cut> cuts{
        {"the store being made aside, its content store begun",
         [&](const QString& dir, const JoinKit&) {
             ASSERT_TRUE(QDir().mkpath(dir + "/.store.new/store/content"));
             write(dir + "/.store.new/store/content/half", "x");
         }},
        {"the store moved into place, no setting yet",
         [&](const QString& dir, const JoinKit&) {
             ProjectStore::initializeContentStore(dir, _factory, _template, 1, "prefix");
         }},
        {"the store, the content key and the chunking",
         [&](const QString& dir, const JoinKit& kit) {
             ProjectStore::initializeContentStore(dir, _factory, _template, 1, "prefix");
             ProjectSettings settings(QDir(dir), deviceKey());
             ASSERT_TRUE(settings.set("contentPrivateKey", kit.contentKey()));
             ASSERT_TRUE(settings.set("ContentChunkingAlgorithm", "damaged"));
         }},
        {"a stale content key, a head log under another key and a half temporary key file",
         [&](const QString& dir, const JoinKit&) {
             ProjectSettings settings(QDir(dir), deviceKey());
             ASSERT_TRUE(settings.set("contentPrivateKey", QByteArray(32, 's')));
             FileHeadLog log(dir + "/headlog", SymmetricKey(SecureByteArray(QByteArray(32, 'k'))));
             ASSERT_TRUE(log.updateHead(DeviceHead::construct(PrivateKey::random(), {QByteArray(32, 'v')})));
             write(dir + "/.metaPrivateKey.7.tmp", "half");
         }},
    };
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.name);
        QDir(projectPath()).removeRecursively();
        QDir(inviterRoot()).removeRecursively();
        createInviter();
        auto descriptor =
            fromInvitation(invite(AccessControlListRole::Participant, PeerKey(PrivateKey::random().publicKey())));
        ASSERT_TRUE(descriptor->acceptAllInvitations());
        const JoinKit kit = _inviter->project()->createJoinKit(AccessControlListRole::Participant);
        const Set<DeviceHead> heads = _inviter->deviceHeads();
        descriptor.reset();
        cut.leave(projectPath(), kit);
        ASSERT_FALSE(HasFailure());

        descriptor = load();
        ASSERT_EQ(descriptor->state(), State::Idle);
        ASSERT_EQ(descriptor->invitations().size(), 1u);
        EXPECT_TRUE(descriptor->invitations().begin()->isAccepted());
        deliver(*descriptor, kit, heads);
        ASSERT_EQ(descriptor->state(), State::Joining);
        EXPECT_EQ(descriptor->store()->contentKey()->toQByteArray(), kit.contentKey());
        EXPECT_EQ(descriptor->deviceHeads(), heads);
        EXPECT_FALSE(QFileInfo::exists(QDir(projectPath()).filePath(".store.new")));
        descriptor.reset();
        descriptor = load();
        EXPECT_EQ(descriptor->state(), State::Joining);
        EXPECT_EQ(descriptor->deviceHeads(), heads);
        EXPECT_EQ(projectSettings().get("ContentChunkingAlgorithm"),
                  StreamChunker::smallChunks().configuration());
    }
}

// A join an earlier release cut short wrote the metadata key before the rest:
// a project Joining with no other device's head takes a kit again, and one
// whose store does not open loads Idle (its invitation kept) instead of
// failing at every start, then takes the kit.
TEST_F(LifecycleTest, AJoinAnEarlierReleaseCutShortAfterTheMetadataKeyFinishes)
{
    for (const bool storeOpens : {true, false}) {
        SCOPED_TRACE(storeOpens ? "Joining without heads" : "a store that does not open");
        QDir(projectPath()).removeRecursively();
        QDir(inviterRoot()).removeRecursively();
        createInviter();
        auto descriptor =
            fromInvitation(invite(AccessControlListRole::Participant, PeerKey(PrivateKey::random().publicKey())));
        ASSERT_TRUE(descriptor->acceptAllInvitations());
        const JoinKit kit = _inviter->project()->createJoinKit(AccessControlListRole::Participant);
        const Set<DeviceHead> heads = _inviter->deviceHeads();
        deliver(*descriptor, kit, heads);
        descriptor.reset();
        // What the earlier order left: keys and store, no content key, no
        // head log.
        ASSERT_TRUE(QDir(QDir(projectPath()).filePath("headlog")).removeRecursively());
        ASSERT_TRUE(projectSettings().remove("contentPrivateKey"));
        if (!storeOpens) {
            ASSERT_TRUE(QDir(QDir(projectPath()).filePath("store/content")).removeRecursively());
        }

        LogCapture capture;
        descriptor = load();
        ASSERT_EQ(descriptor->state(), storeOpens ? State::Joining : State::Idle);
        EXPECT_EQ(projectSettings().has("metaPrivateKey"), storeOpens);
        EXPECT_EQ(capture.contains(Severity::Warning, "The store of an unfinished join does not open"), !storeOpens);
        deliver(*descriptor, kit, heads);
        EXPECT_EQ(descriptor->state(), State::Joining);
        EXPECT_EQ(descriptor->store()->contentKey()->toQByteArray(), kit.contentKey());
        EXPECT_EQ(descriptor->deviceHeads(), heads);
        // Now the join has heads to go on: a kit is refused again.
        EXPECT_EQ(thrownMessage([&] { descriptor->receivedJoinKit(kit, heads); }),
                  "Received JoinKit but the ProjectDescriptor is not in the 'Idle' or 'Kicked' state but in "
                  "'Joining' state.");
    }
}

// A join's store that was made completely but fails to open for a while (a
// remote store answering 503, descriptors or disk space run out) is kept:
// at a start the load fails, naming the cause, and the next start goes on
// joining; when the kit is taken, the kit fails and the next kit opens the
// same store. Only a store cut short while it was made ("store/content"
// without its "store.json") is discarded and made again.
TEST_F(LifecycleTest, AJoinStoreThatFailsToOpenOnceIsKeptUnlessItWasCutShortWhileMade)
{
    const auto storeUuid = [&] {
        QFile file(QDir(projectPath()).filePath("store/content/store.json"));
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object().value("uuid").toString()
                                              : QString();
    };
    for (const bool atStart : {true, false}) {
        SCOPED_TRACE(atStart ? "at a start" : "when the kit is taken");
        QDir(projectPath()).removeRecursively();
        QDir(inviterRoot()).removeRecursively();
        createInviter();
        auto descriptor =
            fromInvitation(invite(AccessControlListRole::Participant, PeerKey(PrivateKey::random().publicKey())));
        ASSERT_TRUE(descriptor->acceptAllInvitations());
        const JoinKit kit = _inviter->project()->createJoinKit(AccessControlListRole::Participant);
        const Set<DeviceHead> heads = _inviter->deviceHeads();
        LogCapture capture;
        QString made;
        if (atStart) {
            deliver(*descriptor, kit, heads);
            made = storeUuid();
            descriptor.reset();
            _factory.failingLoads = 1;
            EXPECT_TRUE(thrownMessage([&] { load(); }).startsWith("Could not load Content store"));
            EXPECT_TRUE(capture.fullMessages().join('\n').contains("503 Service Unavailable"));
            EXPECT_TRUE(projectSettings().has("metaPrivateKey"));
            descriptor = load();
        } else {
            _factory.failingLoads = 1;
            QFuture<void> loaded;
            EXPECT_THROW(loaded = descriptor->receivedJoinKit(kit, heads), RuntimeException);
            EXPECT_EQ(descriptor->state(), State::Idle);
            EXPECT_FALSE(projectSettings().has("metaPrivateKey"));
            made = storeUuid();
            descriptor.reset();
            descriptor = load();
            ASSERT_EQ(descriptor->state(), State::Idle);
            deliver(*descriptor, kit, heads);
        }
        EXPECT_EQ(_factory.failingLoads, 0);
        EXPECT_FALSE(made.isEmpty());
        EXPECT_EQ(storeUuid(), made);
        EXPECT_TRUE(capture.contains(Severity::Warning, "it was made completely and is kept"));
        EXPECT_FALSE(capture.contains(Severity::Warning, "the next join kit makes it again"));
        ASSERT_EQ(descriptor->state(), State::Joining);
        EXPECT_EQ(descriptor->store()->contentKey()->toQByteArray(), kit.contentKey());
        EXPECT_EQ(descriptor->deviceHeads(), heads);
    }

    // Cut short while made: discarded, and made anew from the next kit.
    QDir(projectPath()).removeRecursively();
    QDir(inviterRoot()).removeRecursively();
    createInviter();
    auto descriptor =
        fromInvitation(invite(AccessControlListRole::Participant, PeerKey(PrivateKey::random().publicKey())));
    ASSERT_TRUE(descriptor->acceptAllInvitations());
    const JoinKit kit = _inviter->project()->createJoinKit(AccessControlListRole::Participant);
    const Set<DeviceHead> heads = _inviter->deviceHeads();
    deliver(*descriptor, kit, heads);
    const QString made = storeUuid();
    descriptor.reset();
    ASSERT_TRUE(QFile::remove(QDir(projectPath()).filePath("store/content/store.json")));
    LogCapture capture;
    descriptor = load();
    EXPECT_EQ(descriptor->state(), State::Idle);
    EXPECT_TRUE(capture.contains(Severity::Warning, "the next join kit makes it again"));
    EXPECT_FALSE(projectSettings().has("metaPrivateKey"));
    deliver(*descriptor, kit, heads);
    EXPECT_EQ(descriptor->state(), State::Joining);
    EXPECT_NE(storeUuid(), made);
    EXPECT_FALSE(storeUuid().isEmpty());
}

// A project whose making was cut short on a device that was a member is no
// join: its store failing to open still fails the load.
TEST_F(LifecycleTest, AMemberWhoseStoreDoesNotOpenStillFailsToLoad)
{
    create().reset();
    ASSERT_TRUE(QDir(QDir(projectPath()).filePath("store/content")).removeRecursively());
    EXPECT_THROW(load(), RuntimeException);
    EXPECT_TRUE(projectSettings().has("metaPrivateKey"));
}

// A kit that arrives while Kicked replaces the stores and the head log of the
// earlier membership; copies held elsewhere see a closed store, never a
// destroyed one, and the "store" directory stays.
TEST_F(LifecycleTest, AKitInKickedClosesTheEarlierStoreBeforeOpeningTheNewOne)
{
    const PrivateKey other = PrivateKey::random();
    QByteArray headId;
    {
        auto created = create();
        AccessControl list = created->project()->accessControl();
        admit(list, other);
        ASSERT_TRUE(list.kick(self(), other));
        publish(*created, list);
        headId = created->project()->headVersion()->versionId();
    }
    auto descriptor = load();
    ASSERT_EQ(descriptor->state(), State::Kicked);
    std::shared_ptr<ProjectStore> heldStore = descriptor->store();
    QSharedPointer<Project> heldProject = descriptor->project();
    ASSERT_TRUE(heldStore);
    ASSERT_TRUE(heldProject);
    const JoinKit kit = heldProject->createJoinKit(AccessControlListRole::Participant);
    const Set<DeviceHead> headsBefore = heldProject->deviceHeads();

    deliver(*descriptor, kit, {DeviceHead::construct(other, {headId})});
    EXPECT_EQ(descriptor->state(), State::Joining);
    EXPECT_FALSE(descriptor->project());
    ASSERT_TRUE(descriptor->store());
    EXPECT_NE(descriptor->store(), heldStore);
    // The held store is closed: nothing reaches its engines any more.
    EXPECT_EQ(TestSupport::failureOf(heldStore->metadata().ciphertext().has(headId)),
              "OptionalAsyncStore has no child store");
    // The new store opened the same data.
    EXPECT_EQ(descriptor->store()->getVersionById(headId)->versionId(), headId);
    // The held Project still reads the head log it was made with.
    EXPECT_EQ(heldProject->deviceHeads(), headsBefore);
    heldProject.reset();
    heldStore.reset();
    EXPECT_EQ(descriptor->deviceHead(other.publicKey()).versionIds(), Set<QByteArray>{headId});
}

// A kit taken on a thread that ends at once: the stores opened for it are
// deleted once the descriptor lets them go, as the stores it opened itself
// are (their deletions wait for the event loop of the thread they live on,
// which for the kit's thread would never run again).
TEST_F(LifecycleTest, TheStoresOfAKitTakenOnAnotherThreadAreDeletedWithTheDescriptor)
{
    auto descriptor = create();
    const JoinKit kit = descriptor->project()->createJoinKit(AccessControlListRole::Participant);
    moveTo(*descriptor, State::Kicked);
    ASSERT_EQ(_factory.liveContentStores->load(), 1);

    std::thread([&] { (void)descriptor->receivedJoinKit(kit, {}); }).join();
    ASSERT_EQ(descriptor->state(), State::Joining);
    EXPECT_EQ(descriptor->store()->thread(), descriptor->thread());

    descriptor.reset();
    for (int round = 0; round < 4; ++round)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(_factory.liveContentStores->load(), 0);
}

// Two devices: the invitee joins with the inviter's kit and head, leaves, and
// keeps only what a removed project keeps, also across a restart.
TEST_F(LifecycleTest, ADeviceJoinsLeavesAndKeepsOnlyTheRemovedList)
{
    for (const bool withRealm : {false, true}) {
        SCOPED_TRACE(withRealm ? "realm" : "no realm");
        QDir(projectPath()).removeRecursively();
        QDir(inviterRoot()).removeRecursively();
        QDir(cleanupPath()).removeRecursively();
        _changes.clear();
        std::optional<std::reference_wrapper<Realm::Realm>> realm;
        if (withRealm)
            realm = std::ref(addRealm());

        Admitted admission = admitted(realm);
        ProjectDescriptor& descriptor = *admission.descriptor;
        EXPECT_EQ(descriptor.state(), State::Idle);
        EXPECT_EQ(bool(descriptor.realm()), withRealm);
        record(descriptor);
        QStringList cleanups;
        QObject::connect(&descriptor, &ProjectDescriptor::cleanupRequired,
                         [&cleanups](const QString& path) { cleanups.append(path); });

        deliver(descriptor, admission.kit, admission.heads);
        ASSERT_EQ(descriptor.state(), State::Joining);
        const ProjectVersionPtr head = descriptor.store()->getVersionById(admission.headId);
        descriptor.join(head);
        EXPECT_EQ(descriptor.state(), State::Active);
        ASSERT_TRUE(descriptor.project());
        EXPECT_TRUE(descriptor.invitations().empty());
        EXPECT_EQ(descriptor.deviceHead(self()).versionIds(), Set<QByteArray>{admission.headId});
        EXPECT_EQ(_hub.leaseCount(inviterKey()), withRealm ? 1 : 0);

        ASSERT_TRUE(descriptor.leaveAndRemoveProject());
        ASSERT_TRUE(waitUntil([&] { return descriptor.state() == State::Idle; }));
        EXPECT_EQ(_changes, (QList<QPair<State, State>>{{State::Joining, State::Idle},
                                                        {State::Active, State::Joining},
                                                        {State::Removing, State::Left},
                                                        {State::Idle, State::Removing}}));
        const QStringList kept = withRealm ? QStringList{"realm_key", "removed_acl", "uuid"}
                                           : QStringList{"removed_acl", "uuid"};
        EXPECT_EQ(entriesOf(projectPath()), kept);
        ASSERT_EQ(cleanups.size(), 1);
        EXPECT_EQ(QFileInfo(cleanups.at(0)).path(), QDir(cleanupPath()).absolutePath());
        EXPECT_TRUE(QFileInfo::exists(QDir(cleanups.at(0)).filePath("store.json")));
        EXPECT_EQ(_hub.leaseCount(inviterKey()), 0);
        EXPECT_FALSE(descriptor.store());
        const AccessControlListMember own =
            AccessControl::deserialize(projectSettings().get("removed_acl"))->mostOpportune(self());
        EXPECT_TRUE(own.isTerminated());
        EXPECT_FALSE(own.isKicked());

        admission.descriptor.reset();
        auto restarted = load();
        EXPECT_EQ(restarted->state(), State::Idle);
        EXPECT_FALSE(restarted->store());
        EXPECT_EQ(restarted->headState(self()).terminatedMember(), own);
        EXPECT_EQ(restarted->peers(), Set<PeerKey>{inviterKey()});
    }
}

// The totals a project database keeps follow every change of the projects
// counted in them, also the change that sends no signal (leaving moves to
// Left directly): after each step the counts equal a census of the counted
// descriptors taken then, and each store made or dropped changes the store
// generation. Once as a Participant, once as a Facilitator (who cannot
// decrypt the contents).
TEST_F(LifecycleTest, KeptTotalsFollowEveryChange)
{
    for (const AccessControlListRole role : {AccessControlListRole::Participant, AccessControlListRole::Facilitator}) {
        const bool facilitator = role == AccessControlListRole::Facilitator;
        SCOPED_TRACE(facilitator ? "Facilitator" : "Participant");
        QDir(projectPath()).removeRecursively();
        QDir(projectsDir().filePath("own")).removeRecursively();
        QDir(inviterRoot()).removeRecursively();
        auto totals = std::make_shared<ProjectTotals>();
        Admitted admission = admitted(std::nullopt, role);
        std::unique_ptr<ProjectDescriptor> invited = std::move(admission.descriptor);
        auto own = std::make_unique<ProjectDescriptor>("own", "description", projectsDir().filePath("own"),
                                                       cleanupPath(), _factory, _template, _hub, projectsDir(),
                                                       _settings, _realms, StreamChunker::smallChunks(),
                                                       std::nullopt, _eventLog);
        std::set<ProjectDescriptor*> counted;
        const auto census = [&] {
            ProjectTotals::Counts expected;
            for (ProjectDescriptor* descriptor : counted) {
                ++expected.byState[std::size_t(descriptor->state())];
                const QSharedPointer<Project> project = descriptor->project();
                expected.loaded += project ? 1 : 0;
                expected.facilitated += project && !project->isDecryptable() ? 1 : 0;
            }
            return expected;
        };
        const struct {
            const char* name;
            std::function<void()> step;
            bool storesChange;
        } steps[] = {
            {"invited counted in", [&] { invited->countIn(totals); counted.insert(invited.get()); }, true},
            {"own counted in", [&] { own->countIn(totals); counted.insert(own.get()); }, true},
            {"kit delivered", [&] { deliver(*invited, admission.kit, admission.heads); }, true},
            {"joined", [&] { invited->join(invited->store()->getVersionById(admission.headId)); }, false},
            {"own left", [&] { own->updateState(State::Left); }, false},
            {"own removing", [&] { own->updateState(State::Removing); }, false},
            {"own idle", [&] { own->updateState(State::Idle); }, false},
            {"own joining", [&] { own->updateState(State::Joining); }, false},
            {"own kicked", [&] { own->updateState(State::Kicked); }, false},
            {"invited leaves and is removed",
             [&] {
                 ASSERT_TRUE(invited->leaveAndRemoveProject());
                 ASSERT_TRUE(waitUntil([&] { return invited->state() == State::Idle; }));
             },
             true},
            {"own counted out", [&] { own->countIn(nullptr); counted.erase(own.get()); }, true},
            {"own counted in again", [&] { own->countIn(totals); counted.insert(own.get()); }, true},
            {"own destroyed", [&] { counted.erase(own.get()); own.reset(); }, true},
            {"invited destroyed", [&] { counted.erase(invited.get()); invited.reset(); }, true},
        };
        for (const auto& row : steps) {
            SCOPED_TRACE(row.name);
            const quint64 before = totals->storeGeneration();
            row.step();
            const ProjectTotals::Counts kept = totals->counts();
            const ProjectTotals::Counts expected = census();
            EXPECT_EQ(kept.byState, expected.byState);
            EXPECT_EQ(kept.loaded, expected.loaded);
            EXPECT_EQ(kept.facilitated, expected.facilitated);
            if (row.storesChange)
                EXPECT_GT(totals->storeGeneration(), before);
            if (std::string(row.name) == "joined")
                EXPECT_EQ(kept.facilitated, facilitator ? 1 : 0);
        }
        EXPECT_EQ(totals->counts().byState, (std::array<qint64, ProjectTotals::states>{}));
        EXPECT_EQ(totals->counts().loaded, 0);
    }
}

// The list a removal kept goes before the own head is written: a join that
// cannot delete it leaves the device Joining, and the next attempt joins.
TEST_F(LifecycleTest, AJoinThatCannotDeleteTheRemovedListCanBeRetried)
{
    Admitted admission = admitted(std::nullopt);
    ProjectDescriptor& descriptor = *admission.descriptor;
    deliver(descriptor, admission.kit, admission.heads);
    const ProjectVersionPtr head = descriptor.store()->getVersionById(admission.headId);

    // A directory of that name cannot be deleted as a file.
    const QString removedList = QDir(projectPath()).filePath("removed_acl");
    ASSERT_TRUE(QDir().mkpath(QDir(removedList).filePath("inside")));
    LogCapture capture;
    EXPECT_EQ(thrownMessage([&] { descriptor.join(head); }), "Failed to remove 'removed_acl' file.");
    EXPECT_TRUE(capture.contains(Severity::Warning, "Failed to remove 'removed_acl' file."));
    EXPECT_EQ(descriptor.state(), State::Joining);
    EXPECT_FALSE(descriptor.project());
    EXPECT_EQ(descriptor.deviceHead(self()), DeviceHead());
    EXPECT_EQ(descriptor.invitations().size(), 1u);

    ASSERT_TRUE(QDir(removedList).removeRecursively());
    ASSERT_TRUE(projectSettings().set("removed_acl", AccessControl(deviceKey()).serialize()));
    descriptor.join(head);
    EXPECT_EQ(descriptor.state(), State::Active);
    EXPECT_FALSE(QFileInfo::exists(removedList));
    EXPECT_EQ(descriptor.deviceHead(self()).versionIds(), Set<QByteArray>{admission.headId});
}

// A member whose head-log file was emptied (a power cut before its data was
// synced) restarts Joining with the damage reported, and joins again at a
// head that still lists it, though its invitation was used up by the first
// join; a head whose list does not let it sync stays refused.
TEST_F(LifecycleTest, AMemberWhoseOwnHeadWasLostJoinsAgainAtAPeersHead)
{
    Admitted admission = admitted(std::nullopt);
    deliver(*admission.descriptor, admission.kit, admission.heads);
    const QByteArray headId = admission.headId;
    admission.descriptor->join(admission.descriptor->store()->getVersionById(headId));
    ASSERT_EQ(admission.descriptor->state(), State::Active);
    ASSERT_TRUE(admission.descriptor->invitations().empty());
    admission.descriptor.reset();

    ASSERT_TRUE(QFile::resize(QDir(QDir(projectPath()).filePath("headlog")).filePath(toBase64Url(self().encode())), 0));
    LogCapture capture;
    auto restarted = load();
    ASSERT_EQ(restarted->state(), State::Joining);
    EXPECT_TRUE(capture.contains(Severity::Error, "The head log holds no readable head of this device"));

    ProjectVersionPtr root = restarted->store()->getVersionById(headId);
    while (!root->parentIds().isEmpty())
        root = root->parents().someElement();
    EXPECT_EQ(thrownMessage([&] { restarted->join(root); }),
              "We're not allowed in the project");
    EXPECT_EQ(restarted->state(), State::Joining);

    restarted->join(restarted->store()->getVersionById(headId));
    EXPECT_EQ(restarted->state(), State::Active);
    EXPECT_EQ(restarted->deviceHead(self()).versionIds(), Set<QByteArray>{headId});
    restarted.reset();
    EXPECT_EQ(load()->state(), State::Active);
}

TEST_F(LifecycleTest, JoinNeedsJoiningAndAnAcceptedInvitationInTheHead)
{
    Admitted admission = admitted(std::nullopt);
    ProjectDescriptor& descriptor = *admission.descriptor;
    EXPECT_EQ(thrownMessage([&] { descriptor.join(ProjectVersionPtr()); }), "Project is not in a 'Joining' state");
    deliver(descriptor, admission.kit, admission.heads);
    // The first version of the project does not hold this device yet.
    ProjectVersionPtr root = descriptor.store()->getVersionById(admission.headId);
    while (!root->parentIds().isEmpty())
        root = root->parents().someElement();
    EXPECT_EQ(thrownMessage([&] { descriptor.join(root); }),
              "Head ACL does not contain active invitation for this member");
    EXPECT_EQ(descriptor.deviceHead(self()), DeviceHead());
    EXPECT_EQ(descriptor.state(), State::Joining);
}

// Removal is refused before anything changes while the list still admits
// this device: no marker, so the next start keeps the project.
TEST_F(LifecycleTest, RemovingAProjectThatStillAdmitsTheDeviceChangesNothing)
{
    auto descriptor = create();
    EXPECT_EQ(thrownMessage([&] { descriptor->removeProject(); }),
              "Trying to remove a project but the ProjectDescriptor is not in the 'Left' or 'Kicked' state.");
    descriptor->updateState(State::Left);
    record(*descriptor);
    EXPECT_EQ(thrownMessage([&] { descriptor->removeProject(); }), "We shouldn't be active in the project acl.");
    EXPECT_EQ(descriptor->state(), State::Left);
    EXPECT_TRUE(_changes.isEmpty());
    EXPECT_FALSE(descriptor->isMarkedForRemoval());
    EXPECT_TRUE(descriptor->project());

    descriptor.reset();
    auto restarted = load();
    EXPECT_EQ(restarted->state(), State::Active);
    EXPECT_TRUE(restarted->project());
}

TEST_F(LifecycleTest, LeavingOutsideJoiningOrActiveIsRefusedWithAWarning)
{
    auto descriptor = create();
    descriptor->updateState(State::Kicked);
    LogCapture capture;
    EXPECT_FALSE(descriptor->leaveAndRemoveProject());
    EXPECT_TRUE(capture.contains(
        Severity::Warning, "Trying to leave a project but the ProjectDescriptor is not in the 'Joining' or 'Active' state."));
    EXPECT_EQ(descriptor->state(), State::Kicked);
}

// A link file in the projects directory that points at a removed project goes
// with it; one pointing elsewhere stays.
TEST_F(LifecycleTest, RemovalDeletesTheLinkFilesOfTheProject)
{
    auto descriptor = create();
    ASSERT_EQ(ProjectDirMover::writeLinkFile(projectsDir().filePath("mine.ln"), projectPath()), QString());
    ASSERT_EQ(ProjectDirMover::writeLinkFile(projectsDir().filePath("other.ln"), projectsDir().filePath("x")),
              QString());
    ASSERT_TRUE(descriptor->leaveAndRemoveProject());
    EXPECT_FALSE(QFileInfo::exists(projectsDir().filePath("mine.ln")));
    EXPECT_TRUE(QFileInfo::exists(projectsDir().filePath("other.ln")));
    ASSERT_TRUE(waitUntil([&] { return descriptor->state() == State::Idle; }));
}

// The device leaves its project in a process of its own, which dies by
// SIGKILL once the removal marker is written and before the removal ends.
TEST_CHILD(descriptorLeaveThenKilled)
{
    TestSupport::ChildApplication app("child");
    Cryptography::init();
    KeyedHub hub(PrivateKey::fromBase64(args.at(0)));
    TestStoreFactory factory(hub.peerKey());
    Settings::FromMap settings{{}};
    OneRealmDatabase realms;
    PylvanEventLog eventLog;
    ProjectDescriptor descriptor(args.at(1), args.at(2), factory, QJsonObject{{"type", "Memory"}}, hub,
                                 QDir(args.at(3)), settings, realms, eventLog);
    if (descriptor.state() != ProjectDescriptor::Active || !descriptor.leaveAndRemoveProject())
        return 1;
    if (!descriptor.isMarkedForRemoval() || descriptor.state() != ProjectDescriptor::Removing)
        return 2;
    fprintf(stderr, "marker written\n");
    fflush(stderr);
    // The removal would end in the event loop, which never runs.
    for (;;)
        QThread::sleep(1);
}

TEST_F(LifecycleTest, ARemovalKilledAfterTheMarkerIsFinishedAtTheNextStart)
{
    {
        auto created = create(std::ref(addRealm()));
    }
    TestSupport::ChildProcess child("descriptorLeaveThenKilled",
                                    {deviceKey().keyBase64(), projectPath(), cleanupPath(), projectsDir().path()});
    child.start();
    ASSERT_TRUE(child.waitForErr("marker written")) << child.currentErr().toStdString();
    child.kill(SIGKILL);
    const TestSupport::ChildResult result = child.wait();
    ASSERT_TRUE(result.signaled);
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_TRUE(QFileInfo::exists(QDir(projectPath()).filePath("Removed")));

    auto restarted = load();
    EXPECT_EQ(restarted->state(), State::Idle);
    EXPECT_EQ(entriesOf(projectPath()), (QStringList{"realm_key", "removed_acl", "uuid"}));
    EXPECT_EQ(entriesOf(cleanupPath()).size(), 1);
    EXPECT_TRUE(restarted->headState(self()).terminatedMember().isTerminated());
    restarted.reset();
    EXPECT_EQ(load()->state(), State::Idle);
}

// The main thread moves the state around while a second thread reads the
// state, the head state and the heads and a third delivers join kits, which
// are taken whenever they find the project Idle or Kicked.
TEST_F(LifecycleTest, StateChangesReadersAndJoinKitsRunTogether)
{
    auto descriptor = create();
    const JoinKit kit = descriptor->project()->createJoinKit(AccessControlListRole::Participant);
    const PeerKey other(PrivateKey::random().publicKey());
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};

    std::thread reader([&] {
        while (!stop.load()) {
            EXPECT_LE(int(descriptor->state()), int(State::Removing));
            try {
                EXPECT_EQ(descriptor->headState(other).hashedUuid().size(), 32);
            } catch (const RuntimeException&) {
                // Active without a Project, after a kit: no list to answer with.
            }
            (void)descriptor->deviceHeads();
            (void)descriptor->store();
            (void)descriptor->deviceHead(self());
        }
    });
    std::thread joiner([&] {
        while (!stop.load()) {
            try {
                (void)descriptor->receivedJoinKit(kit, {});
                ++delivered;
            } catch (const RuntimeException&) {
                std::this_thread::yield();
            }
        }
    });

    // However the body ends, both threads stop and are joined first: an
    // exception other than the caught ones reaches the test's report with its
    // text instead of ending the process through a joinable thread.
    const auto joinBoth = qScopeGuard([&] {
        stop = true;
        if (reader.joinable())
            reader.join();
        if (joiner.joinable())
            joiner.join();
    });

    for (int round = 0; round < 30; ++round) {
        for (const State state : {State::Left, State::Kicked, State::Removing, State::Idle, State::Joining,
                                  State::Active}) {
            try {
                descriptor->updateState(state);
            } catch (const RuntimeException&) {
                // The joiner moved it first.
            }
            QCoreApplication::processEvents();
        }
    }
    // At least one kit is taken while the reader runs.
    EXPECT_TRUE(waitUntil([&] {
        if (delivered.load() > 0)
            return true;
        try {
            moveTo(*descriptor, State::Idle);
        } catch (const RuntimeException&) {
        }
        return delivered.load() > 0;
    }));
    stop = true;
    reader.join();
    joiner.join();
    QCoreApplication::processEvents();
    EXPECT_GT(delivered.load(), 0);
    // Every kit dropped the Project; the stores stay open.
    EXPECT_FALSE(descriptor->project());
    EXPECT_TRUE(descriptor->store());
    EXPECT_TRUE(descriptor->deviceHeads().contains(descriptor->deviceHead(self())));
}

} // namespace DescriptorLifecycleTestLocal
