// The start-up load: projects found in the projects directory and behind link
// files, stores that report later, the put block, marked moves, duplicates
// and the graveyard of older releases.
#include "DatabaseFixture.h"

#include "Pylvan/Identity/PrivateKeyValueStore.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectSettings.h"
#include "Pylvan/ProjectDatabase/ProjectDirMover.h"
#include "Support/LogCapture.h"
#include "Wemba/Util/Utilities.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QtConcurrent>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace ProjectLoadTestLocal {

using namespace DatabaseFixture;

namespace {

class ProjectLoadTest : public DatabaseTest {
protected:
    static QSet<QString> pathsOf(const QVector<ProjectLoadState>& states)
    {
        QSet<QString> result;
        for (const ProjectLoadState& state : states)
            result << state.projectPath;
        return result;
    }
    // The failed loads, each expected to be a duplicate's refusal.
    int refusedAsDuplicates() const
    {
        int refused = 0;
        for (const ProjectLoadState& state : loadStates) {
            if (state.result == ProjectLoadState::Failed) {
                ++refused;
                EXPECT_EQ(state.message, "Could not put new Project into _projectDescriptors: Duplicate project UUID");
            }
        }
        return refused;
    }
    static bool copyTree(const QString& source, const QString& target)
    {
        return QProcess::execute("cp", {"-a", source, target}) == 0;
    }
};

TEST_F(ProjectLoadTest, NothingToLoadReportsFromInsideLoad)
{
    open();
    database().load();
    // No event has been processed: the signal came from inside load.
    EXPECT_EQ(loadedSignals, 1);
    EXPECT_TRUE(loadStates.isEmpty());
    EXPECT_FALSE(database().storagePolicy().isBlocked());
    // A second load changes nothing and emits nothing.
    database().load();
    drainEvents();
    EXPECT_EQ(loadedSignals, 1);
}

TEST_F(ProjectLoadTest, ProjectsAreReportedWithTheirNamesAndKeptInTheRegistry)
{
    const QStringList paths = makeProjects(3);
    open();
    loadAndWait();
    ASSERT_EQ(loadStates.size(), 3);
    QSet<QString> names;
    for (const ProjectLoadState& state : loadStates) {
        EXPECT_EQ(state.result, ProjectLoadState::Loaded);
        EXPECT_TRUE(state.message.isEmpty());
        EXPECT_EQ(state.projectUuid.size(), 16);
        names << state.projectName;
        ProjectDescriptor* descriptor = database().projectDescriptorByUuid(state.projectUuid);
        ASSERT_NE(descriptor, nullptr);
        EXPECT_EQ(descriptor->path(), state.projectPath);
    }
    EXPECT_EQ(names, (QSet<QString>{"project 0", "project 1", "project 2"}));
    EXPECT_EQ(pathsOf(loadStates), QSet<QString>(paths.begin(), paths.end()));
}

TEST_F(ProjectLoadTest, StorePutsAreRefusedUntilEveryStoreHasReported)
{
    makeProjects(2);
    open();
    factory->hold = true;
    database().load();
    EXPECT_EQ(loadedSignals, 0);
    EXPECT_TRUE(database().storagePolicy().isBlocked());
    ASSERT_EQ(factory->gates.size(), 2);

    // One store reports: still blocked, still no signal.
    factory->gates.takeFirst().setResult();
    drainEvents();
    EXPECT_EQ(loadedSignals, 0);
    EXPECT_TRUE(database().storagePolicy().isBlocked());

    factory->openAll();
    ASSERT_TRUE(pumpUntil([this] { return loadedSignals == 1; }));
    EXPECT_EQ(loadStates.size(), 2);
    drainEvents();
    EXPECT_FALSE(database().storagePolicy().isBlocked());
}

TEST_F(ProjectLoadTest, StoreFailingLaterIsReportedAndDropped)
{
    makeProjects(2);
    open();
    factory->hold = true;
    database().load();
    ASSERT_EQ(factory->gates.size(), 2);
    factory->gates.takeFirst().setException(RuntimeException("The disk went away", {}, HERE));
    factory->openAll();
    ASSERT_TRUE(pumpUntil([this] { return loadedSignals == 1; }));
    ASSERT_EQ(loadStates.size(), 2);
    int failed = 0;
    for (const ProjectLoadState& state : loadStates) {
        if (state.result == ProjectLoadState::Failed) {
            ++failed;
            // The store's own words, behind what names the store.
            EXPECT_TRUE(state.message.contains("The disk went away")) << state.message.toStdString();
            EXPECT_EQ(database().projectDescriptorByUuid(state.projectUuid), nullptr);
        } else {
            EXPECT_NE(database().projectDescriptorByUuid(state.projectUuid), nullptr);
        }
    }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(database().projectDescriptors().size(), 1u);
}

TEST_F(ProjectLoadTest, BadLinkFilesAndBadDirectoriesFailOneByOne)
{
    makeProjects(1);
    QFile link(projectsDir().filePath("broken.ln"));
    ASSERT_TRUE(link.open(QIODevice::WriteOnly));
    link.write("{\"not\": \"a link\"");
    link.close();
    ASSERT_TRUE(QDir().mkpath(projectsDir().filePath("not a project")));
    // With a file of its own: a directory holding nothing is one whose making
    // was cut short, and is removed.
    QFile own(projectsDir().filePath("not a project/notes.txt"));
    ASSERT_TRUE(own.open(QIODevice::WriteOnly));
    own.close();
    // Other files are no projects and are passed over.
    QFile other(projectsDir().filePath("notes.txt"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.close();

    open();
    loadAndWait();
    ASSERT_EQ(loadStates.size(), 3);
    QMap<QString, ProjectLoadState> byPath;
    for (const ProjectLoadState& state : loadStates)
        byPath.insert(state.projectPath, state);
    ASSERT_TRUE(byPath.contains(QString()));
    EXPECT_EQ(byPath[QString()].message, "Project link file is corrupted.");
    EXPECT_EQ(byPath[QString()].result, ProjectLoadState::Failed);
    const QString notProject = projectsDir().filePath("not a project");
    ASSERT_TRUE(byPath.contains(notProject));
    EXPECT_EQ(byPath[notProject].result, ProjectLoadState::Failed);
    EXPECT_TRUE(byPath[notProject].projectUuid.isEmpty());
    EXPECT_EQ(database().projectDescriptors().size(), 1u);

    int couldNotLoad = 0;
    for (const EventLog::Event& event : events)
        couldNotLoad += descriptions(event).value(0) == "Could not load Project" ? 1 : 0;
    EXPECT_EQ(couldNotLoad, 2);
    // Nothing of the failed entries is touched.
    EXPECT_TRUE(QFileInfo::exists(link.fileName()));
    EXPECT_TRUE(QFileInfo(notProject).isDir());
}

TEST_F(ProjectLoadTest, LinkedProjectIsLoadedFromItsTarget)
{
    const QString path = makeProjects(1).first();
    const QString target = dataDir().filePath("elsewhere");
    ASSERT_TRUE(QDir().rename(path, target));
    ASSERT_EQ(ProjectDirMover::writeLinkFile(projectsDir().filePath("abcdefghij.ln"), target), QString());
    open();
    loadAndWait();
    ASSERT_EQ(loadStates.size(), 1);
    EXPECT_EQ(loadStates[0].result, ProjectLoadState::Loaded);
    EXPECT_EQ(loadStates[0].projectPath, target);
}

TEST_F(ProjectLoadTest, MarkedMovesRunBeforeTheScan)
{
    const QString path = makeProjects(1).first();
    const QString destination = dataDir().filePath("moved");
    ASSERT_TRUE(QDir().mkpath(destination));
    ASSERT_EQ(ProjectDirMover::moveProject(projectsDir(), QDir(path), destination), QString());
    open();
    loadAndWait();
    ASSERT_EQ(loadStates.size(), 1);
    EXPECT_EQ(loadStates[0].result, ProjectLoadState::Loaded);
    EXPECT_TRUE(loadStates[0].projectPath.startsWith(destination + "/")) << qPrintable(loadStates[0].projectPath);
    EXPECT_FALSE(QFileInfo::exists(path));
}

// A making cut short in the default storage path outside the projects
// directory has no link file yet (it is written once the project is made):
// the start finds it by its mark and removes it, as in the projects
// directory. Nothing else there goes: a folder of the user's, the marked
// making of another device that shares the path (its uuid does not open with
// this device's key), one reached through a symbolic link, a made project.
TEST_F(ProjectLoadTest, AMakingCutShortInTheStoragePathOutsideIsRemovedAndNothingElseThere)
{
    const QString storage = dataDir().filePath("storage");
    ASSERT_TRUE(QDir().mkpath(storage));
    _settings.setValue("defaultProjectStoragePath", storage);
    const QStringList made = makeProjects(4);
    ASSERT_EQ(made.size(), 4);
    for (const QString& path : made)
        ASSERT_EQ(QFileInfo(path).absolutePath(), QFileInfo(storage).absoluteFilePath());
    // What a making cut before its first head leaves: the mark, no head, no
    // link file.
    const auto cutShort = [this](const QString& path) {
        QDirIterator links(projectsDir().path(), {"*.ln"}, QDir::Files | QDir::Hidden);
        while (links.hasNext()) {
            const QString link = links.next();
            if (ProjectDirMover::readLinkFile(link) == path)
                ASSERT_TRUE(QFile::remove(link));
        }
        QFile marker(QDir(path).filePath(ProjectDescriptor::makingMarker()));
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        marker.close();
        const QDir headLog(QDir(path).filePath("headlog"));
        for (const QString& name : headLog.entryList(QDir::Files | QDir::Hidden))
            ASSERT_TRUE(QFile::resize(headLog.filePath(name), 0));
    };
    for (int i : {0, 1, 3})
        cutShort(made[i]);
    // Another device's making.
    ASSERT_TRUE(ProjectSettings(QDir(made[1]), PrivateKey::random()).set("uuid", QByteArray(16, 'u')));
    // One reached through a link: the link's target is not the storage's.
    const QString elsewhere = dataDir().filePath("elsewhere");
    ASSERT_TRUE(QDir().rename(made[3], elsewhere));
    ASSERT_TRUE(QFile::link(elsewhere, made[3]));
    const QString users = QDir(storage).filePath("Photos");
    ASSERT_TRUE(QDir().mkpath(users));

    TestSupport::LogCapture capture;
    open();
    loadAndWait();
    EXPECT_FALSE(QFileInfo::exists(made[0]));
    int named = 0;
    for (const LogEvent& event : capture.events())
        named += event.severity == Severity::Warning && event.fullMessage().contains("making was cut short") &&
                 event.fullMessage().contains(made[0]);
    EXPECT_EQ(named, 1) << capture.fullMessages().join('\n').toStdString();
    EXPECT_TRUE(QFileInfo(made[1]).isDir());
    EXPECT_TRUE(QFileInfo(made[3]).isSymLink());
    EXPECT_TRUE(QFileInfo(elsewhere).isDir());
    EXPECT_TRUE(QFileInfo(users).isDir());
    ASSERT_EQ(loadStates.size(), 1);
    EXPECT_EQ(loadStates[0].result, ProjectLoadState::Loaded);
    EXPECT_EQ(loadStates[0].projectPath, made[2]);
}

// A copied project directory: the same uuid twice. The second is refused
// before it can wait for its store, so the load still finishes.
TEST_F(ProjectLoadTest, DuplicateUuidIsRefusedAndTheLoadStillFinishes)
{
    const QString path = makeProjects(1).first();
    ASSERT_TRUE(copyTree(path, path + "-copy"));
    open();
    factory->hold = true;
    database().load();
    factory->openAll();
    ASSERT_TRUE(pumpUntil([this] { return loadedSignals == 1; }));
    ASSERT_EQ(loadStates.size(), 2);
    EXPECT_EQ(refusedAsDuplicates(), 1);
    EXPECT_EQ(database().projectDescriptors().size(), 1u);
    bool logged = false;
    for (const EventLog::Event& event : events)
        logged |= descriptions(event).contains("Could not put new Project into _projectDescriptors: Duplicate project UUID");
    EXPECT_TRUE(logged);
}

// Start-up opens projects on several threads at once; every object of a
// loaded project then lives on the database's thread, where its timers and
// queued signals run, and a directory reached twice (itself and a link file
// to it) is still opened once at a time and refused the second time.
TEST_F(ProjectLoadTest, ProjectsOpenedOnSeveralThreadsLiveOnTheDatabasesThread)
{
    const QStringList paths = makeProjects(10);
    const QString elsewhere = dataDir().filePath("elsewhere");
    ASSERT_TRUE(QDir().rename(paths[3], elsewhere));
    ASSERT_TRUE(ProjectDirMover::writeLinkFile(projectsDir().filePath("a.ln"), elsewhere).isEmpty());
    ASSERT_TRUE(ProjectDirMover::writeLinkFile(projectsDir().filePath("b.ln"), paths[5]).isEmpty());
    open();

    // The first load waits until a second runs beside it on another thread.
    std::mutex mutex;
    std::condition_variable changed;
    std::set<QThread*> threads;
    int inside = 0;
    bool overlapped = false;
    const bool severalThreads = QThread::idealThreadCount() > 1;
    factory->onLoad = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        threads.insert(QThread::currentThread());
        ++inside;
        overlapped |= inside > 1;
        changed.notify_all();
        if (severalThreads)
            changed.wait_for(lock, std::chrono::seconds(20), [&] { return overlapped; });
        --inside;
    };
    loadAndWait();
    factory->onLoad = nullptr;
    if (severalThreads) {
        EXPECT_TRUE(overlapped) << "no two projects were opened at once";
        EXPECT_GE(threads.size(), 2u);
    }

    ASSERT_EQ(loadStates.size(), 11);
    EXPECT_EQ(refusedAsDuplicates(), 1);
    ASSERT_EQ(database().projectDescriptors().size(), 10u);
    QThread* const home = database().thread();
    for (const ProjectDescriptor& descriptor : database().projectDescriptors()) {
        EXPECT_EQ(descriptor.thread(), home);
        EXPECT_EQ(descriptor.parent(), &database());
        for (const QObject* child : descriptor.findChildren<QObject*>())
            EXPECT_EQ(child->thread(), home) << child->metaObject()->className();
        ASSERT_NE(descriptor.store(), nullptr);
        EXPECT_EQ(descriptor.store()->thread(), home);
        ASSERT_NE(descriptor.project(), nullptr);
        EXPECT_EQ(descriptor.project()->thread(), home);
        EXPECT_EQ(descriptor.state(), ProjectDescriptor::Active);
    }

    // A queued call to a project opened on another thread runs here.
    ProjectDescriptor& some = database().projectDescriptors().front().get();
    bool ranHere = false;
    QMetaObject::invokeMethod(
        &some, [&] { ranHere = QThread::currentThread() == home; }, Qt::QueuedConnection);
    ASSERT_TRUE(pumpUntil([&] { return ranHere; }));
}

// Other threads read the registry while the load registers projects and the
// stores report one by one.
TEST_F(ProjectLoadTest, RegistryIsReadFromOtherThreadsDuringTheLoad)
{
    makeProjects(4);
    open();
    factory->hold = true;
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    QThreadPool pool;
    QList<QFuture<void>> readers;
    for (int r = 0; r < 2; ++r) {
        readers << QtConcurrent::run(&pool, [this, &done, &reads] {
            while (!done) {
                for (const ProjectDescriptor& descriptor : database().projectDescriptors())
                    EXPECT_EQ(descriptor.projectUuid().size(), 16);
                ++reads;
            }
        });
    }
    database().load();
    while (!factory->gates.isEmpty()) {
        factory->gates.takeFirst().setResult();
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(pumpUntil([this] { return loadedSignals == 1; }));
    for (const ProjectLoadState& state : loadStates)
        EXPECT_NE(database().projectDescriptorByUuid(state.projectUuid), nullptr);
    done = true;
    for (QFuture<void>& reader : readers)
        reader.waitForFinished();
    EXPECT_EQ(loadStates.size(), 4);
    EXPECT_GT(reads.load(), 0);
}

class GraveyardTest : public ProjectLoadTest {
protected:
    // A list of a project this device administered.
    AccessControl removedList() const { return AccessControl(_hub.privateKey()); }
    void writeGraveyard(const QList<QByteArray>& values)
    {
        PrivateKeyValueStore store(dataDir().filePath("removedProjects"), _hub.privateKey(), nullptr);
        int i = 0;
        for (const QByteArray& value : values)
            ASSERT_TRUE(store.put(QByteArray::number(i++), value));
    }
};

TEST_F(GraveyardTest, EntriesBecomeRemovedProjects)
{
    const QString existing = makeProjects(1).first();
    open();
    loadAndWait();
    const QByteArray existingUuid = database().projectDescriptors().front().get().projectUuid();
    AccessControl existingList = database().projectDescriptors().front().get().project()->accessControl();
    close();

    const AccessControl removed = removedList();
    writeGraveyard({removed.serialize(), existingList.serialize(), QByteArray("no list")});
    open();
    TestSupport::LogCapture capture;
    loadAndWait();
    // One load state: the projects of the graveyard have no store.
    EXPECT_EQ(loadStates.size(), 1);
    ProjectDescriptor* descriptor = database().projectDescriptorByUuid(removed.uuid());
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(descriptor->state(), ProjectDescriptor::Idle);
    EXPECT_EQ(QFileInfo(descriptor->path()).absolutePath(), projectsDir().absolutePath());
    EXPECT_EQ(QFileInfo(descriptor->path()).fileName().size(), 22);
    const ProjectSettings settings(QDir(descriptor->path()), _hub.privateKey());
    EXPECT_EQ(settings.get("uuid"), removed.uuid());
    EXPECT_EQ(settings.get("removed_acl"), removed.serialize());
    EXPECT_NE(database().projectDescriptorByUuid(existingUuid), nullptr);
    EXPECT_EQ(database().projectDescriptors().size(), 2u);
    EXPECT_TRUE(capture.contains(Severity::Error, "Failed to get acl from project graveyard."));
    EXPECT_FALSE(QFileInfo::exists(dataDir().filePath("removedProjects")));

    // The next start finds the removed project as a directory.
    open();
    loadAndWait();
    EXPECT_NE(database().projectDescriptorByUuid(removed.uuid()), nullptr);
}

TEST_F(GraveyardTest, RemovedProjectsElsewhereGetALinkFile)
{
    const QString elsewhere = dataDir().filePath("elsewhere");
    _settings.setValue("defaultProjectStoragePath", elsewhere);
    const AccessControl removed = removedList();
    writeGraveyard({removed.serialize()});
    open();
    loadAndWait();
    ProjectDescriptor* descriptor = database().projectDescriptorByUuid(removed.uuid());
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(QFileInfo(descriptor->path()).absolutePath(), elsewhere);
    const QStringList links = projectsDir().entryList({"*.ln"}, QDir::Files);
    ASSERT_EQ(links.size(), 1);
    EXPECT_EQ(links[0].size(), 13);
    EXPECT_EQ(ProjectDirMover::readLinkFile(projectsDir().filePath(links[0])), descriptor->path());

    // Found again through the link at the next start.
    open();
    loadAndWait();
    EXPECT_NE(database().projectDescriptorByUuid(removed.uuid()), nullptr);
}

TEST_F(GraveyardTest, GraveyardStaysWhenAnEntryCouldNotBeConverted)
{
    // The storage path is a file: no directory can be made under it.
    const QString blocked = dataDir().filePath("blocked");
    QFile file(blocked);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    _settings.setValue("defaultProjectStoragePath", blocked);
    writeGraveyard({removedList().serialize()});
    open();
    TestSupport::LogCapture capture;
    loadAndWait();
    EXPECT_TRUE(capture.contains(Severity::Error, "Could not load ProjectDescriptor from graveyard acl."));
    EXPECT_TRUE(QFileInfo::exists(dataDir().filePath("removedProjects")));
    EXPECT_TRUE(database().projectDescriptors().empty());
}

} // namespace

} // namespace ProjectLoadTestLocal
