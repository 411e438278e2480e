// A project whose making was cut short by a power cut is mended by the next
// start: replays what a device writes while it makes two projects, as the
// command API's POST /projects and the jail tool's "create" make them
// (ProjectDatabase::createNewProject), cut at every sync, rename and
// acknowledgement under both disk models (see Support/PowerCutReplay.h).
//
// Each rebuilt data directory is loaded in this process as the daemon's
// start-up loads it (the device key from "private", then the project
// database over every project directory). No project may fail to load or
// stay Idle or Joining: a project the cut left is either whole and Active
// or gone, with a Warning that names its folder; a project acknowledged as
// made is Active.
#include "Pylvan/Project/ProjectDescriptor.h"
#include "Pylvan/ProjectDatabase/NoRealms.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Startup.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Networking/NetworkStack.h"
#include "Wemba/Util/Enum.h"
#include "Wemba/Util/Utilities.h"

#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"
#include "Support/LogCapture.h"
#include "Support/PowerCutReplay.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cstdio>
#include <memory>
#include <optional>

namespace CreationPowerCutTestLocal {

namespace {

// A data directory loaded as the daemon's start-up loads it; the projects'
// load states are kept.
class LoadedDataDirectory {
public:
    explicit LoadedDataDirectory(const QString& path)
        : _dataDir(path), _settings(Settings::fromQSettings(path + QStringLiteral("/Pylvan/Pylvan.ini")))
    {
        _key.emplace(Startup::getPrivateKey(_dataDir, *_settings));
        _stack = std::make_unique<NetworkStack>(*_key);
        _statistics = std::make_unique<StatisticsCollector>(*_settings, false);
        _database = std::make_unique<ProjectDatabase>(_stack->hub, _eventLog, _dataDir, *_settings, *_statistics,
                                                      _realms, nullptr);
        bool loaded = false;
        QObject::connect(_database.get(), &ProjectDatabase::projectsLoaded,
                         [&](const QVector<ProjectLoadState>& states) {
                             loaded = true;
                             for (const ProjectLoadState& state : states) {
                                 if (state.result == ProjectLoadState::Failed)
                                     _failures << state.projectPath + QStringLiteral(": ") + state.message;
                             }
                         });
        _database->load();
        QElapsedTimer timer;
        timer.start();
        while (!loaded && timer.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!loaded)
            _failures << QStringLiteral("the projects did not load within a minute");
    }
    ~LoadedDataDirectory()
    {
        _database.reset();
        _statistics.reset();
        _stack.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    ProjectDatabase& database() { return *_database; }
    const QStringList& failures() const { return _failures; }

private:
    QDir _dataDir;
    std::unique_ptr<Settings> _settings;
    std::optional<PrivateKey> _key;
    std::unique_ptr<NetworkStack> _stack;
    PylvanEventLog _eventLog;
    std::unique_ptr<StatisticsCollector> _statistics;
    NoRealms _realms;
    std::unique_ptr<ProjectDatabase> _database;
    QStringList _failures;
};

QStringList projectDirectories(const QString& dataDir)
{
    QStringList paths;
    const QDir projects(QDir(dataDir).filePath(QStringLiteral("projects")));
    for (const QString& name : projects.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
        paths << QDir::cleanPath(projects.filePath(name));
    return paths;
}

// Makes two projects after a first start; acknowledges "ready", then "made"
// and the uuid of each.
TEST_CHILD(projectCreationPowerCutWorkload)
{
    TestSupport::ChildApplication application("projectCreationPowerCutWorkload");
    Cryptography::init();
    try {
        LoadedDataDirectory loaded(args.value(0));
        if (!loaded.failures().isEmpty())
            return 1;
        PowerCutReplay::acknowledge("ready");
        for (int i = 1; i <= 2; ++i) {
            ProjectDescriptor& made = loaded.database().createProject(QStringLiteral("project %1").arg(i), QString(),
                                                                      QString(), std::nullopt, std::nullopt);
            PowerCutReplay::acknowledge("made " + toBase64Url(made.projectUuid()).toLatin1());
        }
    } catch (const Exception& e) {
        std::fprintf(stderr, "workload failed: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}

// What a start must make of the tree; empty when it does.
QString checkStart(const QString& dataDir, const QStringList& acks)
{
    const QStringList before = projectDirectories(dataDir);
    TestSupport::LogCapture capture;
    try {
        LoadedDataDirectory loaded(dataDir);
        if (!loaded.failures().isEmpty())
            return QStringLiteral("a project fails to load: ") + loaded.failures().join(QStringLiteral("; "));
        QStringList loadedPaths;
        for (const ProjectDescriptor& descriptor : loaded.database().projectDescriptors()) {
            loadedPaths << QDir::cleanPath(descriptor.path());
            if (descriptor.state() != ProjectDescriptor::Active)
                return QStringLiteral("the project in %1 is %2")
                    .arg(descriptor.path(), Enum::toString(descriptor.state()));
        }
        for (const QString& ack : acks) {
            if (!ack.startsWith(QLatin1String("made ")))
                continue;
            ProjectDescriptor* descriptor = loaded.database().projectDescriptorByUuid(fromBase64Url(ack.mid(5)));
            if (!descriptor) {
                QStringList removed;
                for (const LogEvent& event : capture.events()) {
                    if (event.severity == Severity::Warning)
                        removed << event.fullMessage();
                }
                return QStringLiteral("the project %1, made before the cut, is gone (%2 folders before the start; "
                                      "warnings: %3)")
                    .arg(ack.mid(5))
                    .arg(before.size())
                    .arg(removed.join(QStringLiteral("; ")));
            }
        }
        for (const QString& path : before) {
            if (loadedPaths.contains(path))
                continue;
            if (QFileInfo::exists(path))
                return QStringLiteral("%1 stays, and is no project").arg(path);
            bool named = false;
            for (const LogEvent& event : capture.events())
                named = named || (event.severity == Severity::Warning && event.fullMessage().contains(path));
            if (!named)
                return QStringLiteral("%1 is gone, and no Warning names it").arg(path);
        }
        QStringList after = projectDirectories(dataDir);
        after.sort();
        loadedPaths.sort();
        if (after != loadedPaths)
            return QStringLiteral("the project folders are %1, the projects loaded %2")
                .arg(after.join(' '), loadedPaths.join(' '));
    } catch (const Exception& e) {
        return QStringLiteral("the data directory does not load: ") + e.message();
    }
    return {};
}

TEST(CreationPowerCut, AProjectCutShortWhileMadeIsWholeOrGoneAtTheNextStart)
{
    if (!PowerCutReplay::available())
        GTEST_SKIP() << "the power-cut recorder is not built";
    Cryptography::init();
    PowerCutReplay replay;
    ASSERT_EQ(replay.record(QStringLiteral("projectCreationPowerCutWorkload")), QString());
    int mid = 0;
    const PowerCutReplay::Result result = replay.check([&](const QString& dataDir, const QStringList& acks) {
        if (projectDirectories(dataDir).size() > acks.size() - 1)
            ++mid;
        return checkStart(dataDir, acks);
    });
    EXPECT_EQ(result.acknowledged, 3);
    // Cuts in the middle of a making were replayed, not only whole projects.
    EXPECT_GE(mid, 4);
    EXPECT_TRUE(result.failures.empty()) << result.summary().toStdString();
}

} // namespace

} // namespace CreationPowerCutTestLocal
