// The writable project view turning its changes into versions and following
// heads made elsewhere: which triggers make a version and on which base, the
// update's conflict test (open files with unflushed writes included), the
// signals of an update, the retry while a flush holds the view's lock, an
// update reached on the flushing thread itself, and the destructor's final
// flush. The timers are shrunk;
// every wait has a generous upper bound and nothing asserts a duration.
#include "ProjectViewFixture.h"
#include "VersionFixture.h"

#include "Pylvan/Project/ProjectStore.h"
#include "Wemba/Serialization/MemoryAsyncStore.h"
#include "Support/LogCapture.h"
#include "Wemba/Serialization/Merkle/Reader.h"
#include "Wemba/Serialization/Merkle/Store.h"

#include <QSemaphore>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace MountableProjectFlushTestLocal {

using DescriptorFixture::waitUntil;
using MountTesting::patterned;
using MountTesting::treeText;
using TestSupport::LogCapture;

namespace {

// No timer fires unless a test shortens it.
MountableProject::FlushTimings quiet()
{
    MountableProject::FlushTimings timings;
    timings.changeMs = 3600000;
    timings.closeMs = 3600000;
    timings.maxDelayMs = 3600000;
    timings.updateRetryMs = 20;
    return timings;
}

// The signals of a view, in order: "+path", "-path", "~path".
struct SignalRecord {
    explicit SignalRecord(Mountable& view)
    {
        QObject::connect(&view, &Mountable::entryAdded, [this](const QString& p) { seen.push_back("+" + p); });
        QObject::connect(&view, &Mountable::entryRemoved, [this](const QString& p) { seen.push_back("-" + p); });
        QObject::connect(&view, &Mountable::entryChanged, [this](const QString& p) { seen.push_back("~" + p); });
    }
    std::vector<QString> seen;
};

// The test factory, keeping the content store it made last.
class ContentCapturingFactory : public DescriptorFixture::TestStoreFactory {
public:
    using TestStoreFactory::TestStoreFactory;
    LoadResult load(const QString& path, QObject* parent) override
    {
        LoadResult result = TestStoreFactory::load(path, parent);
        if (path.endsWith(QStringLiteral("/content")))
            content = dynamic_cast<MemoryAsyncStore*>(std::get<1>(result).get());
        return result;
    }
    MemoryAsyncStore* content = nullptr;
};

class MountableProjectFlushTest : public MountTesting::ProjectViewFixture {
public:
    QSharedPointer<Project> project() { return _descriptor->project(); }

    std::unique_ptr<MountableProject> timedView(const MountableProject::FlushTimings& timings)
    {
        auto made = view();
        made->setFlushTimings(timings);
        return made;
    }

    int versionCount() { return project()->headVersion()->ancestors().size() + 1; }

    // A new head made beside the view, as another device's merged edit.
    void commitElsewhere(const std::function<void(Dir&)>& change)
    {
        const ProjectVersionPtr head = project()->headVersion();
        std::shared_ptr<Dir> root = head->root()->copyDir();
        change(*root);
        const ProjectVersionPtr version = project()->updateVersionRootDir(head, root);
        ASSERT_TRUE(version);
        project()->merge(version);
    }

    std::shared_ptr<File> storedFile(const QString& name, const QByteArray& bytes)
    {
        const QByteArray key =
            _descriptor->store()->content(true).merkle().put(bytes, _descriptor->store()->contentStreamChunker());
        return std::make_shared<File>(name, QDateTime::currentDateTimeUtc(), quint64(bytes.size()), key);
    }

    // The bytes of the file at the path in the head version's tree.
    QByteArray inHead(const QString& path)
    {
        const auto file = std::dynamic_pointer_cast<const File>(project()->headVersion()->root()->entryFromPath(path));
        if (!file)
            return "<none>";
        return file->filesize() == 0 ? QByteArray() : stored(file->contentKey());
    }

    static void write(MountableProject& view, const QString& path, const QByteArray& bytes, bool close = true)
    {
        if (!view.statEntry(path)) {
            ASSERT_TRUE(view.mkfile(path, false));
        }
        const Mountable::FileHandle handle = view.openFile(path, Mountable::ReadWrite);
        ASSERT_EQ(view.write(handle, 0, quint64(bytes.size()), bytes.constData()), bytes.size());
        if (close) {
            ASSERT_TRUE(view.close(handle));
        }
    }
};

} // namespace

// Each trigger alone makes one version whose parent is the old base and
// whose tree is the view's: the close countdown (two closes in a row give
// one version), the change countdown after mkdir, the longest delay under
// continuous writes with the handle still open, and a close past the size
// limit, which flushes before it returns.
TEST_F(MountableProjectFlushTest, EachTriggerMakesOneVersionOnTheOldBase)
{
    struct Case {
        const char* name;
        MountableProject::FlushTimings timings;
        std::function<void(MountableProjectFlushTest&, MountableProject&)> change;
        std::function<void(MountableProjectFlushTest&)> expect;
        bool settles = true;
    };
    std::vector<Case> cases;
    {
        MountableProject::FlushTimings timings = quiet();
        timings.closeMs = 1000;
        cases.push_back({"two closes", timings,
                         [](MountableProjectFlushTest&, MountableProject& view) {
                             write(view, "/one", "first");
                             write(view, "/two", "second");
                         },
                         [](MountableProjectFlushTest& test) {
                             EXPECT_EQ(test.inHead("/one"), "first");
                             EXPECT_EQ(test.inHead("/two"), "second");
                         }});
    }
    {
        MountableProject::FlushTimings timings = quiet();
        timings.changeMs = 200;
        cases.push_back({"mkdir", timings,
                         [](MountableProjectFlushTest&, MountableProject& view) { ASSERT_TRUE(view.mkdir("/d/e")); },
                         [](MountableProjectFlushTest& test) {
                             EXPECT_TRUE(test.project()->headVersion()->root()->entryFromPath("/d/e"));
                         }});
    }
    {
        MountableProject::FlushTimings timings = quiet();
        timings.maxDelayMs = 300;
        cases.push_back({"continuous writes", timings,
                         [](MountableProjectFlushTest& test, MountableProject& view) {
                             ASSERT_TRUE(view.mkfile("/log", false));
                             const Mountable::FileHandle handle = view.openFile("/log", Mountable::ReadWrite);
                             const ProjectVersionPtr before = test.project()->headVersion();
                             quint64 offset = 0;
                             ASSERT_TRUE(waitUntil([&] {
                                 const QByteArray line = "line\n";
                                 view.write(handle, offset, quint64(line.size()), line.constData());
                                 offset += quint64(line.size());
                                 QThread::msleep(10);
                                 return !(*test.project()->headVersion() == *before);
                             }));
                             EXPECT_TRUE(test.inHead("/log").startsWith("line\n"));
                             EXPECT_TRUE(view.close(handle));
                         },
                         [](MountableProjectFlushTest&) {}, false});
    }
    {
        MountableProject::FlushTimings timings = quiet();
        timings.closeFlushBytes = 4000;
        cases.push_back({"close past the limit", timings,
                         [](MountableProjectFlushTest& test, MountableProject& view) {
                             const ProjectVersionPtr before = test.project()->headVersion();
                             write(view, "/small", patterned(3000));
                             EXPECT_TRUE(*test.project()->headVersion() == *before);
                             write(view, "/big", patterned(2000, 7));
                             // No event ran: the close itself made the version.
                             EXPECT_FALSE(*test.project()->headVersion() == *before);
                         },
                         [](MountableProjectFlushTest& test) {
                             EXPECT_EQ(test.inHead("/small"), patterned(3000));
                             EXPECT_EQ(test.inHead("/big"), patterned(2000, 7));
                         }});
    }

    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const ProjectVersionPtr base = project()->headVersion();
        const int before = versionCount();
        {
            auto view = timedView(row.timings);
            row.change(*this, *view);
            ASSERT_TRUE(waitUntil([&] { return !(*project()->headVersion() == *base); }));
            const ProjectVersionPtr head = project()->headVersion();
            EXPECT_EQ(versionCount(), before + 1);
            EXPECT_EQ(head->parentIds(), Set<QByteArray>{base->versionId()});
            EXPECT_EQ(head->name(), base->name());
            EXPECT_TRUE(*head->root() == *view->baseVersion()->root());
            EXPECT_TRUE(*view->baseVersion() == *head);
            row.expect(*this);
            view->setFlushTimings(quiet());
        }
        drain();
        // The destructor found nothing more to make (a write that followed
        // the timed flush still goes into a version of its own).
        if (row.settles) {
            EXPECT_EQ(versionCount(), before + 1);
        }
    }
}

// Times alone make no version, and the tree shows the old time again.
TEST_F(MountableProjectFlushTest, ReTimingAloneMakesNoVersion)
{
    auto view = timedView(quiet());
    write(*view, "/f", "x");
    ASSERT_TRUE(view->flush());
    const int before = versionCount();
    const QDateTime old = view->statEntry("/f")->modificationTime;
    ASSERT_TRUE(view->setModificationTime("/f", quint64(1000000000) * 1000000000ULL));
    EXPECT_NE(view->statEntry("/f")->modificationTime, old);
    EXPECT_TRUE(view->flush());
    EXPECT_EQ(versionCount(), before);
    EXPECT_EQ(view->statEntry("/f")->modificationTime, old);
    // Nothing to make: still true.
    EXPECT_TRUE(view->flush());
    EXPECT_EQ(versionCount(), before);
}

// A head made elsewhere while the view has no change becomes the tree, with
// a signal for every path that differs; a head with the same tree moves the
// base and announces only the root.
TEST_F(MountableProjectFlushTest, AHeadWithoutLocalChangesBecomesTheTree)
{
    auto view = timedView(quiet());
    write(*view, "/keep", "k");
    write(*view, "/gone", "g");
    write(*view, "/changed", "c");
    ASSERT_TRUE(view->flush());
    drain();
    SignalRecord record(*view);

    commitElsewhere([&](Dir& root) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        ASSERT_TRUE(root.deleteEntry("/gone", now));
        ASSERT_TRUE(root.updateEntry("/changed", storedFile("changed", "C2"), now));
        ASSERT_TRUE(root.mkPath("/new/sub", now));
    });
    ASSERT_TRUE(waitUntil([&] { return *view->baseVersion() == *project()->headVersion(); }));
    EXPECT_EQ(view->readFile("/changed"), "C2");
    EXPECT_EQ(treeText(*view), "/changed f 2\n/keep f 1\n/new d\n/new/sub d\n");
    std::vector<QString> expected{"~.", "~/changed", "-/gone", "+/new"};
    // The root keeps its time when only entries below it change.
    if (record.seen.size() == 3)
        expected.erase(expected.begin());
    EXPECT_EQ(record.seen, expected);

    record.seen.clear();
    project()->rename("renamed");
    ASSERT_TRUE(waitUntil([&] { return *view->baseVersion() == *project()->headVersion(); }));
    EXPECT_EQ(record.seen, std::vector<QString>{"~"});
}

// An unflushed change under /b holds back a head that changed /a/x: the
// unflushed change differs from the head too. The flush makes a version on
// the old base, the project merges it with the head, and the merged head
// brings /a/x in.
TEST_F(MountableProjectFlushTest, LocalChangesHoldAHeadBackUntilTheMerge)
{
    auto view = timedView(quiet());
    ASSERT_TRUE(view->mkdir("/a"));
    write(*view, "/a/x", "old");
    ASSERT_TRUE(view->mkdir("/b"));
    ASSERT_TRUE(view->flush());
    drain();
    const ProjectVersionPtr base = view->baseVersion();

    write(*view, "/b/mine", "local");
    SignalRecord record(*view);
    commitElsewhere([&](Dir& root) {
        ASSERT_TRUE(root.updateEntry("/a/x", storedFile("x", "remote"), QDateTime::currentDateTimeUtc()));
    });
    drain();
    EXPECT_TRUE(*view->baseVersion() == *base);
    EXPECT_TRUE(record.seen.empty());
    EXPECT_EQ(view->readFile("/a/x"), "old");

    ASSERT_TRUE(view->flush());
    ASSERT_TRUE(waitUntil([&] { return *view->baseVersion() == *project()->headVersion(); }));
    EXPECT_EQ(project()->headVersion()->parentIds().size(), 2);
    EXPECT_EQ(view->readFile("/a/x"), "remote");
    EXPECT_EQ(view->readFile("/b/mine"), "local");
    EXPECT_NE(std::find(record.seen.begin(), record.seen.end(), "~/a/x"), record.seen.end());
    EXPECT_EQ(inHead("/b/mine"), "local");
}

// A file open with unflushed writes is a local change: a head that removes
// it waits, and the close puts the written bytes into the tree.
TEST_F(MountableProjectFlushTest, AnOpenFileWithUnflushedWritesHoldsARemovalBack)
{
    auto view = timedView(quiet());
    write(*view, "/f", "old");
    ASSERT_TRUE(view->flush());
    drain();
    const ProjectVersionPtr base = view->baseVersion();

    const Mountable::FileHandle handle = view->openFile("/f", Mountable::ReadWrite);
    ASSERT_EQ(view->write(handle, 0, 9, "new bytes"), 9);
    commitElsewhere([&](Dir& root) { ASSERT_TRUE(root.deleteEntry("/f", QDateTime::currentDateTimeUtc())); });
    drain();
    EXPECT_TRUE(*view->baseVersion() == *base);
    ASSERT_TRUE(view->close(handle));
    EXPECT_EQ(view->readFile("/f"), "new bytes");
    ASSERT_TRUE(view->flush());
    // The version the flush made holds the bytes, whatever the merge keeps.
    bool found = false;
    Set<ProjectVersionPtr> versions = project()->headVersion()->ancestors();
    versions.insert(project()->headVersion());
    for (const ProjectVersionPtr& version : versions) {
        const auto file = std::dynamic_pointer_cast<const File>(version->root()->entryFromPath("/f"));
        if (file && file->filesize() == 9 && stored(file->contentKey()) == "new bytes")
            found = true;
    }
    EXPECT_TRUE(found);
}

// While a pool flush holds the view's lock (stopped inside the project's
// merge), the update that a head made elsewhere starts does not wait on the
// main thread; it is tried again and applies the head once the flush ends,
// with no further head signal.
TEST_F(MountableProjectFlushTest, ABusyLockMakesTheUpdateRetry)
{
    MountableProject::FlushTimings timings = quiet();
    timings.changeMs = 50;
    auto view = timedView(timings);
    QSemaphore entered;
    QSemaphore release;
    std::atomic<bool> holding{true};
    QThread* const mainThread = QThread::currentThread();
    const QMetaObject::Connection connection = QObject::connect(
        project().data(), &Project::headUpdated, project().data(),
        [&] {
            if (QThread::currentThread() != mainThread && holding.exchange(false)) {
                entered.release();
                release.tryAcquire(1, 120000);
            }
        },
        Qt::DirectConnection);
    ASSERT_TRUE(view->mkdir("/local"));
    ASSERT_TRUE(waitUntil([&] { return entered.available() > 0; }));

    SignalRecord record(*view);
    commitElsewhere([&](Dir& root) { ASSERT_TRUE(root.mkPath("/remote", QDateTime::currentDateTimeUtc())); });
    // The main thread keeps running its events while the lock is held.
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    EXPECT_TRUE(record.seen.empty());
    release.release();

    ASSERT_TRUE(waitUntil([&] { return *view->baseVersion() == *project()->headVersion(); }));
    EXPECT_TRUE(view->statEntry("/remote"));
    EXPECT_TRUE(view->statEntry("/local"));
    ASSERT_FALSE(record.seen.empty());
    EXPECT_EQ(record.seen.back(), "+/remote");
    QObject::disconnect(connection);
}

// An update reached on the thread that flushes (here straight from the
// merge's head signal) refuses itself instead of trying the lock its own
// thread holds, and the retry brings the view up to date.
TEST_F(MountableProjectFlushTest, AnUpdateReachedInsideAFlushOnItsThreadRetries)
{
    auto view = timedView(quiet());
    MountableProject* const pointer = view.get();
    bool reached = false;
    const QMetaObject::Connection connection =
        QObject::connect(project().data(), &Project::headUpdated, pointer, [&] {
            reached = true;
            pointer->tryUpdate();
        }, Qt::DirectConnection);
    LogCapture log;
    ASSERT_TRUE(view->mkdir("/d"));
    ASSERT_TRUE(view->flush());
    QObject::disconnect(connection);
    EXPECT_TRUE(reached);
    EXPECT_TRUE(log.contains(Severity::Warning, "Update reached while this thread flushes the view"));
    drain();
    EXPECT_TRUE(*view->baseVersion() == *project()->headVersion());
}

// A flush that throws is recorded in the event log under a frame naming
// the project's uuid; no version is made.
TEST_F(MountableProjectFlushTest, AFailedFlushIsRecordedWithTheProjectUuid)
{
    ContentCapturingFactory factory{_hub.peerKey()};
    auto descriptor = std::make_unique<ProjectDescriptor>(
        "failing", "description", projectsDir().filePath("q"), cleanupPath(), factory,
        QJsonObject{{"type", "MemoryAsync"}}, _hub,
        projectsDir(), _settings, _realms, StreamChunker::smallChunks(), std::nullopt, _eventLog);
    loaded(*descriptor);
    ASSERT_TRUE(factory.content);
    {
        auto view = std::make_unique<MountableProject>(*descriptor, _eventLog, false);
        view->setFlushTimings(quiet());
        ASSERT_TRUE(view->mkfile("/f", false));
        const Mountable::FileHandle handle = view->openFile("/f", Mountable::ReadWrite);
        const QByteArray bytes = patterned(100000);
        ASSERT_EQ(view->write(handle, 0, quint64(bytes.size()), bytes.constData()), bytes.size());
        const size_t before = _eventLog.events().size();
        const ProjectVersionPtr head = descriptor->project()->headVersion();

        factory.content->setFailNext(true);
        LogCapture log;
        EXPECT_FALSE(view->flush());
        EXPECT_TRUE(*descriptor->project()->headVersion() == *head);
        EXPECT_TRUE(log.contains(Severity::Error, "Exception caught while flushing mountable project: "));
        const std::multimap<QDateTime, EventLog::Event> events = _eventLog.events();
        ASSERT_EQ(events.size(), before + 1);
        const EventLog::Event event = events.rbegin()->second;
        ASSERT_GE(event.frames().size(), 2);
        EXPECT_EQ(event.frames().front().description(), "MountableProject could not flush on destruction");
        const std::map<QString, QString> expected{{"uuid", toBase64Url(descriptor->project()->uuid())}};
        EXPECT_EQ(event.frames().front().parameters(), expected);
        EXPECT_EQ(event.severity(), EventLog::Severity::Error);

        // No version, and the view stays on its base.
        EXPECT_TRUE(*view->baseVersion() == *head);
        (void)view->close(handle);
        view->setFlushTimings(quiet());
    }
    descriptor.reset();
    drain();
}

// A file cut to nothing through a handle is empty in the tree after the
// close and in the version after the flush.
TEST_F(MountableProjectFlushTest, AFileCutToNothingStaysEmpty)
{
    auto view = timedView(quiet());
    write(*view, "/f", "8 bytes!");
    ASSERT_TRUE(view->flush());
    const Mountable::FileHandle handle = view->openFile("/f", Mountable::ReadWrite);
    ASSERT_TRUE(view->truncate(handle, 0));
    ASSERT_TRUE(view->close(handle));
    EXPECT_EQ(view->statEntry("/f")->size, 0u);
    ASSERT_TRUE(view->flush());
    EXPECT_EQ(inHead("/f"), QByteArray());
}

// Destroying the view of an Active project with a dirty open file flushes
// it into a new head version.
TEST_F(MountableProjectFlushTest, DestroyingTheViewFlushesADirtyOpenFile)
{
    auto view = timedView(quiet());
    ASSERT_TRUE(view->mkfile("/open", false));
    const Mountable::FileHandle handle = view->openFile("/open", Mountable::ReadWrite);
    ASSERT_EQ(view->write(handle, 0, 5, "bytes"), 5);
    const int before = versionCount();
    view.reset();
    EXPECT_EQ(versionCount(), before + 1);
    EXPECT_EQ(inHead("/open"), "bytes");
}

// The view's removal reaches its own version, but after criss-cross merges
// the merge of the heads brings the file back: a merge version counts as a
// change of every path where its parents differ, and an existing entry
// beats a deletion. The view then follows that head.
TEST_F(MountableProjectFlushTest, ARemovalLosesToACrissCrossMergeVersion)
{
    const ProjectVersionPtr start = project()->headVersion();
    const auto commitOn = [this](const ProjectVersionPtr& parent, const std::shared_ptr<File>& file) {
        std::shared_ptr<Dir> root = parent->root()->copyDir();
        EXPECT_TRUE(root->mergeEntry("/" + file->name(), file));
        const ProjectVersionPtr version = project()->updateVersionRootDir(parent, root);
        EXPECT_TRUE(version);
        project()->merge(version);
        return version;
    };
    commitOn(start, storedFile("gone", "the removed file"));
    const ProjectVersionPtr other = commitOn(start, storedFile("other", "beside it"));
    const ProjectVersionPtr firstMerge = project()->headVersion();
    ASSERT_EQ(firstMerge->parents().size(), 2);

    auto view = timedView(quiet());
    ASSERT_TRUE(*view->baseVersion() == *firstMerge);
    ASSERT_TRUE(view->remove("/gone"));

    // Another line continues from the old head without the file, and its
    // merge with the line that added the file becomes the base of a new edit.
    commitOn(other, storedFile("later", "on the old line"));
    const ProjectVersionPtr secondMerge = project()->headVersion();
    ASSERT_EQ(secondMerge->parents().size(), 2);
    commitOn(secondMerge, storedFile("edit", "on the second merge"));
    QCoreApplication::processEvents();
    ASSERT_TRUE(*view->baseVersion() == *firstMerge) << "the removal conflicts with the new head";

    ASSERT_TRUE(view->flush());
    const ProjectVersionPtr head = project()->headVersion();
    ProjectVersionPtr removal;
    for (const ProjectVersionPtr& parent : head->parents()) {
        for (const ProjectVersionPtr& grandparent : parent->parents()) {
            if (*grandparent == *firstMerge)
                removal = parent;
        }
    }
    ASSERT_TRUE(removal) << "the head merges the view's version";
    EXPECT_FALSE(removal->root()->entryFromPath("/gone"));
    EXPECT_EQ(inHead("/gone"), "the removed file");
    EXPECT_EQ(inHead("/edit"), "on the second merge");
    ASSERT_TRUE(waitUntil([&] { return view->statEntry("/gone").has_value(); }));
}

} // namespace MountableProjectFlushTestLocal
