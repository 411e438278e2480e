/*
 * Runs projects over an in-memory head log and checks which versions become their heads, when
 * loading and after merges. Each project is loaded from a store and a log that already names a
 * root version, so versions are stored and recorded first and the project is built afterwards. A
 * merge is then judged from three sides: the heads the project reports, the last record in the
 * log, and the signals or log lines it caused. Further cases cover two devices exchanging
 * metadata, a device without the content key, storage opt-ins and merges from several threads.
 */
#include "Pylvan/Project/Project.h"

#include "Pylvan/Sync/MemoryHeadLog.h"
#include "Pylvan/Sync/MemoryPersistentStoragePeerStore.h"
#include "ProjectVersionFixture.h"
#include "Pylvan/Project/KeysCleanupIterator.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

#include <QThread>

#include <vector>

namespace ProjectTestLocal {

namespace {

using ProjectStoreFixture::at;
using ProjectStoreFixture::ProjectVersionTest;
using ProjectStoreFixture::syncMetadata;
using TestSupport::LogCapture;
using TestSupport::MemoryHeadLog;
using TestSupport::MemoryPersistentStoragePeerStore;
using TestSupport::thrownMessage;

// Counts the emissions of a signal.
struct Spy {
    // The project serves as sender and context, so the connection lasts as long as the project,
    // not the spy. The lambda holds this, so a spy must stay at its address while the project can
    // still emit. A direct connection counts inside the emit itself, so the count is right as soon
    // as the call under test returns, without an event loop.
    template <typename Signal>
    Spy(Project* project, Signal signal)
    {
        QObject::connect(project, signal, project, [this] { ++emitted; }, Qt::DirectConnection);
    }
    int count() const { return emitted; }
    int emitted = 0;
};

// Versions read through different stores are different objects, so tests that involve two stores,
// or a reopened one, compare ids instead of pointers.
Set<QByteArray> idsOf(const Set<ProjectVersionPtr>& versions)
{
    Set<QByteArray> ids;
    for (const ProjectVersionPtr& version : versions)
        ids.insert(version->versionId());
    return ids;
}

// A project on one device whose head log starts at a root version.
class ProjectTest : public ProjectVersionTest {
protected:
    // Has no parents and is signed at 09:00, an hour before the earliest edits built on it.
    ProjectVersionPtr _root;
    MemoryHeadLog _headLog;
    MemoryPersistentStoragePeerStore _peers;

    void SetUp() override
    {
        // The base class opens the store and sets the uuid, both of which storeVersion needs, so
        // it has to run first.
        ProjectVersionTest::SetUp();
        _root = storeVersion({}, tree({"/a"}), at("09:00:00.000"));
        // A project cannot be loaded from a log without a usable head, so the root is recorded
        // before any test calls load.
        _headLog.append(DeviceHead::construct(_deviceKey, {_root->versionId()}));
    }

    // The log is passed by reference, so a test can append to it after loading and the project's
    // answers follow.
    std::unique_ptr<Project> load(ProjectStore& store, HeadLog& headLog)
    {
        return std::make_unique<Project>(_deviceKey, *_settings, store, _peers, headLog);
    }
    // The list is the whole tree of the new version, not a difference from the parent: a file left
    // out here counts as removed. With a single parent the version is signed at the given time.
    ProjectVersionPtr child(const ProjectVersionPtr& parent, const QStringList& files, const QString& time)
    {
        return storeVersion({parent}, tree(files), at(time));
    }
};

TEST_F(ProjectTest, HeadsLoadFromTheNewestCompleteRecordedHead)
{
    const ProjectVersionPtr a = child(_root, {"/a", "/b"}, "10:00:00.000");
    _headLog.append(DeviceHead::construct(_deviceKey, {a->versionId()}));
    // The newest record names a and an id that no stored version has. It is therefore incomplete,
    // and loading falls back to the record before it, which names a alone, instead of taking the
    // half that could be found.
    _headLog.append(DeviceHead::construct(_deviceKey, {a->versionId(), QByteArray(64, 'm')}));
    {
        LogCapture capture;
        const auto project = load(*_store, _headLog);
        EXPECT_TRUE(capture.contains(Severity::Warning, "Trying older heads from the head log."));
        EXPECT_TRUE(capture.contains(Severity::Error, "Could not load head version."));
        EXPECT_EQ(project->headVersions(), Set<ProjectVersionPtr>({a}));
        EXPECT_EQ(project->headVersion(), a);
        EXPECT_EQ(project->uuid(), _uuid);
    }
    // With no older record to fall back on, an unknown head ends in the same exception as an empty
    // log.
    MemoryHeadLog missing;
    missing.append(DeviceHead::construct(_deviceKey, {QByteArray(64, 'x')}));
    EXPECT_EQ(thrownMessage([&] { load(*_store, missing); }), "No head versions for project");
    MemoryHeadLog empty;
    EXPECT_EQ(thrownMessage([&] { load(*_store, empty); }), "No head versions for project");
}

TEST_F(ProjectTest, VersionAndPeerHeadStates)
{
    const ProjectVersionPtr a = child(_root, {"/a", "/b"}, "10:00:00.000");
    _headLog.append(DeviceHead::construct(_deviceKey, {a->versionId()}));
    const auto project = load(*_store, _headLog);
    // An empty id is kept apart from an id that is merely not stored: the first gives
    // Undetermined, the second Unknown.
    const struct {
        QByteArray id;
        Project::ProjectHeadState state;
    } cases[] = {
        {QByteArray(), Project::Undetermined},
        {a->versionId(), Project::Head},
        {_root->versionId(), Project::Ancestor},
        {QByteArray(64, 'u'), Project::Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(project->versionHeadState(c.id), c.state) << c.id.toBase64().toStdString();

    // A peer without a record in the log is Undetermined. Its state is worked out from the shared
    // log at each call, so the appends below move it from Ancestor to Head without reloading the
    // project. Of these three states only Head counts as in sync.
    const PrivateKey peer = PrivateKey::random();
    EXPECT_EQ(project->peerHeadState(peer.publicKey()), Project::Undetermined);
    EXPECT_FALSE(project->inSync(peer.publicKey()));
    _headLog.append(DeviceHead::construct(peer, {_root->versionId()}));
    EXPECT_EQ(project->peerHeadState(peer.publicKey()), Project::Ancestor);
    EXPECT_FALSE(project->inSync(peer.publicKey()));
    _headLog.append(DeviceHead::construct(peer, {a->versionId()}));
    EXPECT_EQ(project->peerHeadState(peer.publicKey()), Project::Head);
    EXPECT_TRUE(project->inSync(peer.publicKey()));
}

TEST_F(ProjectTest, AChildFastForwardsOnceAndAnAncestorChangesNothing)
{
    const auto project = load(*_store, _headLog);
    // Connected after loading, so only signals caused by the merges below are counted.
    Spy updated(project.get(), &Project::headUpdated);
    const ProjectVersionPtr a = child(_root, {"/a", "/b"}, "10:00:00.000");
    project->merge(a);
    EXPECT_EQ(project->headVersions(), Set<ProjectVersionPtr>({a}));
    EXPECT_EQ(_headLog.head(_deviceKey.publicKey()).versionIds(), Set<QByteArray>({a->versionId()}));
    EXPECT_EQ(_headLog.lines, 1);
    EXPECT_EQ(updated.count(), 1);

    // The head itself, and a version below it: no line, no signal.
    project->merge(a);
    project->merge(_root);
    EXPECT_EQ(project->headVersions(), Set<ProjectVersionPtr>({a}));
    EXPECT_EQ(_headLog.lines, 1);
    EXPECT_EQ(updated.count(), 1);

    EXPECT_EQ(thrownMessage([&] { project->merge(ProjectVersionPtr()); }), "Version is nullptr or not valid");
    // A set goes on past a failure and throws it afterwards.
    const ProjectVersionPtr b = child(a, {"/a", "/b", "/c"}, "11:00:00.000");
    // Signed in 2014 although its parent was signed in 2026, so the version is stored but does not
    // pass validation.
    const ProjectVersionPtr invalid = storeVersion({a}, tree({"/a"}), at("09:00:00.000", 2014));
    EXPECT_EQ(thrownMessage([&] { project->merge(Set<ProjectVersionPtr>({b, invalid})); }),
              "Version is nullptr or not valid");
    // The valid member b has become the head although the call threw, and it brought the one
    // further signal: the count goes from 1 to 2.
    EXPECT_EQ(project->headVersions(), Set<ProjectVersionPtr>({b}));
    EXPECT_EQ(updated.count(), 2);
}

TEST_F(ProjectTest, CrossMergedHeadsMeetInOneUnsignedMerge)
{
    const ProjectVersionPtr a = child(_root, {"/a", "/b"}, "10:00:00.000");
    const std::shared_ptr<ProjectStore> other = openDevice("other");
    // The other device needs the root in its own store before it can name it as the parent of b.
    syncMetadata(*_store, *other);
    const ProjectVersionPtr b = storeVersionIn(*other, {other->getVersionById(_root->versionId())},
                                               tree({"/a", "/c"}), at("10:00:01.000"), "Project");
    syncMetadata(*other, *_store);
    syncMetadata(*_store, *other);

    // Each side starts at its own edit, here at a and there at b, and then merges the other's.
    // Both stores hold root, a and b by now, so the two merges differ only in their direction.
    MemoryHeadLog otherLog;
    otherLog.append(DeviceHead::construct(_deviceKey, {b->versionId()}));
    _headLog.append(DeviceHead::construct(_deviceKey, {a->versionId()}));
    const auto here = load(*_store, _headLog);
    const auto there = load(*other, otherLog);
    here->merge(_store->getVersionById(b->versionId()));
    there->merge(other->getVersionById(a->versionId()));

    const Set<ProjectVersionPtr> heads = here->headVersions();
    ASSERT_EQ(heads.size(), 1);
    const ProjectVersionPtr m = heads.someElement();
    // Both sides must arrive at the same id. A signature would carry the time and the key of the
    // device that made it, so a merge stays unsigned and depends only on what was merged.
    EXPECT_EQ(idsOf(there->headVersions()), Set<QByteArray>({m->versionId()}));
    EXPECT_EQ(m->parentIds(), Set<QByteArray>({a->versionId(), b->versionId()}));
    EXPECT_FALSE(m->deviceKey().has_value());

    // M(A, B) with C, a child of A: A gives way to C, and M is no parent.
    const ProjectVersionPtr c = child(a, {"/a", "/b", "/d"}, "11:00:00.000");
    here->merge(c);
    const Set<ProjectVersionPtr> next = here->headVersions();
    ASSERT_EQ(next.size(), 1);
    EXPECT_EQ(next.someElement()->parentIds(), Set<QByteArray>({b->versionId(), c->versionId()}));
    EXPECT_TRUE(next.someElement()->isValid());

    // The access-control list follows the heads.
    EXPECT_TRUE(here->accessControl().mayManageUsers(_deviceKey.publicKey()));
}

TEST_F(ProjectTest, AMergeThatLeavesOutAnEditSaysWhichVersionHoldsIt)
{
    // Both edit /a: equal size, so the later one is kept.
    const ProjectVersionPtr a = storeVersion({_root}, tree({"/a"}, at("10:00:00.000")), at("10:00:00.000"));
    // The tree helper gives every file size 10 and derives its content from the path, so only the
    // times, one second apart, tell the two edits apart.
    const ProjectVersionPtr b = storeVersion({_root}, tree({"/a"}, at("10:00:01.000")), at("10:00:01.000"));
    _headLog.append(DeviceHead::construct(_deviceKey, {a->versionId()}));
    const auto project = load(*_store, _headLog);
    QList<EventLog::Event> events;
    // Without a context object the lambda runs directly in the emit, so the list is filled by the
    // time merge returns.
    QObject::connect(project.get(), &Project::editDropped,
                     [&events](const EventLog::Event& event) { events.append(event); });
    LogCapture capture;
    project->merge(b);
    ASSERT_EQ(project->headVersions().size(), 1);
    const QString line = "A merge kept one side's version of a path; another version still holds the other.";
    // One event for the event log, with the same four values.
    ASSERT_EQ(events.size(), 1);
    ASSERT_EQ(events[0].frames().size(), 1);
    const EventLog::Frame frame = events[0].frames().first();
    EXPECT_EQ(frame.description(), line);
    EXPECT_EQ(frame.parameters().at("path"), "/a");
    EXPECT_EQ(frame.parameters().at("project"), toBase64Url(project->uuid()));
    // Which id is reported as kept and which as holder is left open; the check needs both ids to
    // appear between the two values.
    const QStringList versions{frame.parameters().at("kept"), frame.parameters().at("holder")};
    EXPECT_TRUE(versions.contains(toBase64Url(a->versionId())) && versions.contains(toBase64Url(b->versionId())))
        << versions.join(' ').toStdString();
    QStringList notices;
    // Other messages may be logged during the merge, so only notices with this text are counted.
    // The ids and the path are looked for in the full message, which carries the values along with
    // the fixed text.
    for (const LogEvent& event : capture.events()) {
        if (event.severity == Severity::Notice && event.message().contains(line))
            notices.append(event.fullMessage());
    }
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0].contains(toBase64Url(a->versionId()))) << notices[0].toStdString();
    EXPECT_TRUE(notices[0].contains(toBase64Url(b->versionId()))) << notices[0].toStdString();
    EXPECT_TRUE(notices[0].contains("/a")) << notices[0].toStdString();
}

TEST_F(ProjectTest, ARefusedHeadLeavesTheHeadsAsTheyWere)
{
    const auto project = load(*_store, _headLog);
    Spy updated(project.get(), &Project::headUpdated);
    // Set after loading, so the root's record is already in the log and only the merge's own
    // record is refused. Heads and signal depend on that record: if it is not taken, the project
    // stays at the root and tells nobody.
    _headLog.forceRefusal = true;
    EXPECT_EQ(thrownMessage([&] { project->merge(child(_root, {"/a", "/b"}, "10:00:00.000")); }),
              "Unable to merge version: could not update head");
    EXPECT_EQ(project->headVersions(), Set<ProjectVersionPtr>({_root}));
    EXPECT_EQ(updated.count(), 0);
}

TEST_F(ProjectTest, ADeviceThatCannotReadKeepsConcurrentHeads)
{
    const ProjectVersionPtr a = child(_root, {"/a", "/b"}, "10:00:00.000");
    const ProjectVersionPtr b = child(_root, {"/a", "/c"}, "10:00:01.000");
    _headLog.append(DeviceHead::construct(_deviceKey, {a->versionId()}));
    // The store is let go before its settings change and is opened again without the content key.
    // From here on a and b serve only for their ids.
    _store.reset();
    ASSERT_TRUE(_settings->remove("contentPrivateKey"));
    const std::shared_ptr<ProjectStore> store = open();

    const PrivateKey stranger = PrivateKey::random();
    MemoryHeadLog log;
    log.append(DeviceHead::construct(stranger, {a->versionId()}));
    Project project(stranger, *_settings, *store, _peers, log);
    EXPECT_FALSE(project.isDecryptable());
    // There is one head at this point, yet headVersion is null because the project cannot be
    // decrypted.
    EXPECT_EQ(project.headVersion(), ProjectVersionPtr());
    // No merge version is made without the content key. The merged id joins the existing one, and
    // the head record lists both.
    project.merge(store->getVersionById(b->versionId()));
    EXPECT_EQ(idsOf(project.headVersions()), Set<QByteArray>({a->versionId(), b->versionId()}));
    EXPECT_EQ(log.head(stranger.publicKey()).versionIds(), Set<QByteArray>({a->versionId(), b->versionId()}));
}

// A version checked before its parent arrived is checked again once it is
// there; a failure of its own stays.
TEST_F(ProjectTest, AMissingParentIsNoLastingVerdict)
{
    const std::shared_ptr<ProjectStore> other = openDevice("other");
    syncMetadata(*_store, *other);
    const ProjectVersionPtr parent = storeVersionIn(*other, {other->getVersionById(_root->versionId())},
                                                    tree({"/a", "/p"}), at("10:00:00.000"), "Project");
    // Stored on this device while its parent exists only on the other one.
    const ProjectVersionPtr early = storeVersion({parent}, tree({"/a", "/p", "/q"}), at("11:00:00.000"));
    {
        LogCapture capture;
        EXPECT_FALSE(early->isValid());
        EXPECT_TRUE(capture.contains(Severity::Error, "Error while getting parents."));
    }
    syncMetadata(*other, *_store);
    // The same object is asked again, not a freshly loaded one, so a failure caused by an absent
    // parent must not be remembered.
    EXPECT_TRUE(early->isValid());

    const ProjectVersionPtr old = storeVersion({_root}, tree({"/a"}), at("09:00:00.000", 2014));
    EXPECT_FALSE(old->isValid());
    // Capturing starts after the first check. An empty capture shows that the second call answers
    // from the remembered verdict without validating and logging again.
    LogCapture capture;
    EXPECT_FALSE(old->isValid());
    EXPECT_TRUE(capture.events().isEmpty());
}

TEST_F(ProjectTest, NoHeadsGrantNothing)
{
    // With no heads there is no list to take rights from, so even the device that owns the
    // project's list gets none.
    const AccessControl none = Project::mergedAccessControl({});
    EXPECT_FALSE(none.isValid());
    EXPECT_TRUE(none.members().isEmpty());
    EXPECT_FALSE(none.maySync(_deviceKey.publicKey()));
    EXPECT_FALSE(none.mayManageUsers(_deviceKey.publicKey()));
}

TEST_F(ProjectTest, StorageOptInsOfThisAndOtherDevices)
{
    const auto project = load(*_store, _headLog);
    Spy local(project.get(), &Project::localPersistentStorageChanged);
    Spy remote(project.get(), &Project::remotePersistentStorageChanged);
    // Storage is off to begin with, so switching it off again is no change and sends no signal.
    project->setLocalPersistentStorageEnabled(false);
    EXPECT_EQ(local.count(), 0);
    EXPECT_FALSE(project->hasRemotePersistentStorage());

    project->setLocalPersistentStorageEnabled(true);
    EXPECT_EQ(local.count(), 1);
    // This device's own opt-in also sends the remote signal, although hasRemotePersistentStorage
    // stays false: that one looks only at other devices.
    EXPECT_EQ(remote.count(), 1);
    EXPECT_TRUE(project->localPersistentStorageEnabled());
    EXPECT_EQ(project->persistentStoragePeers(), Set<PeerKey>({PeerKey(_deviceKey.publicKey())}));
    EXPECT_FALSE(project->hasRemotePersistentStorage());
    // Cleanup keeps what the storage peers' heads need.
    EXPECT_NO_THROW(KeysCleanupIterator iterator(*project));

    // A device that is no member does not count.
    PersistentStoragePeer stranger;
    stranger.projectUuid(_uuid);
    stranger.enabled(1);
    stranger.sign(PrivateKey::random());
    _peers.update(stranger);
    EXPECT_EQ(project->persistentStoragePeers().size(), 1);
}

TEST_F(ProjectTest, ConcurrentMergesEndConsistent)
{
    const auto project = load(*_store, _headLog);
    std::vector<ProjectVersionPtr> edits;
    // Four siblings on the root, each adding a file of its own from /f0 to /f3, so no edit is an
    // ancestor of another.
    for (int i = 0; i < 4; ++i)
        edits.push_back(child(_root, {"/a", QStringLiteral("/f%1").arg(i)}, QStringLiteral("10:00:0%1.000").arg(i)));
    std::vector<std::unique_ptr<QThread>> threads;
    QStringList failures;
    QMutex failuresMutex;
    for (const ProjectVersionPtr& edit : edits) {
        threads.emplace_back(QThread::create([&, edit] {
            // An exception leaving a thread would end the process, so it is turned into text here.
            // The mutex is taken only after the merge and guards just the list; the merges
            // themselves run against each other.
            const QString failure = thrownMessage([&] { project->merge(edit); });
            QMutexLocker locker(&failuresMutex);
            if (failure != "<nothing thrown>")
                failures.append(failure);
        }));
        threads.back()->start();
    }
    // The threads use locals of this test by reference, so all of them have to finish before
    // anything is checked or destroyed.
    for (const auto& thread : threads)
        thread->wait();
    EXPECT_TRUE(failures.isEmpty()) << failures.join("; ").toStdString();
    const Set<ProjectVersionPtr> heads = project->headVersions();
    ASSERT_EQ(heads.size(), 1);
    const ProjectVersionPtr head = heads.someElement();
    Set<QByteArray> wanted;
    for (const ProjectVersionPtr& edit : edits)
        wanted.insert(edit->versionId());
    // Whatever the order, the parents are the four edits and not the merges made on the way: a
    // first edit replaces the root, a second gives a merge of two, and the last leaves one merge
    // of all four.
    EXPECT_EQ(head->parentIds(), wanted);
    EXPECT_TRUE(head->isValid());
    EXPECT_EQ(_headLog.head(_deviceKey.publicKey()).versionIds(), Set<QByteArray>({head->versionId()}));
}

} // namespace

} // namespace ProjectTestLocal
