#pragma once

// Project databases on a temporary data directory, opened and closed as the
// daemon's starts open and close them, with the hub double, the event log,
// a statistics collector and a store factory that can hold content-store
// loads back until the test lets them finish or fail.

#include "Pylvan/ProjectDatabase/NoRealms.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Support/FakeHub.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Util/Promise.h"
#include "Wemba/Networking/Support/EventLoop.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

namespace DatabaseFixture {

// The real factory; while hold is set, every content store it loads reports
// its load only when the test opens or fails its gate.
class HoldingStoreFactory : public StoreFactory {
public:
    HoldingStoreFactory(QThreadPool& pool, const QJsonValue& config, const PublicKey& key,
                        std::shared_ptr<StoragePolicy> policy)
        : StoreFactory(pool, config, key, std::move(policy))
    {
    }
    // Called from the threads that open projects at start-up, several at once.
    LoadResult load(const QString& path, QObject* parent) override
    {
        if (onLoad)
            onLoad();
        LoadResult loaded = StoreFactory::load(path, parent);
        if (!hold)
            return loaded;
        // The real load finishes first, so that an opened gate hands over a
        // usable store.
        std::get<0>(loaded).waitForFinished();
        Promise<void> gate;
        {
            std::lock_guard<std::mutex> lock(gatesMutex);
            gates.append(gate);
        }
        return LoadResult(gate.future(), std::move(std::get<1>(loaded)));
    }
    void openAll()
    {
        std::lock_guard<std::mutex> lock(gatesMutex);
        for (const Promise<void>& gate : gates)
            gate.setResult();
        gates.clear();
    }

    bool hold = false;
    // Read by the test once the load has returned.
    QList<Promise<void>> gates;
    std::mutex gatesMutex;
    // Runs at the start of every load, on the loading thread.
    std::function<void()> onLoad;
};

// One event-log entry: its frames' descriptions, outermost first.
inline QStringList descriptions(const EventLog::Event& event)
{
    QStringList result;
    for (const EventLog::Frame& frame : event.frames())
        result << frame.description();
    return result;
}

class DatabaseTest : public ::testing::Test {
public:
    void SetUp() override
    {
        Cryptography::init();
        ASSERT_TRUE(_temp.isValid());
        QObject::connect(&_eventLog, &PylvanEventLog::eventAdded,
                         [this](QDateTime, EventLog::Event event) { events << event; });
    }
    void TearDown() override
    {
        close();
        drainEvents();
    }

    QDir dataDir() const { return QDir(_temp.path()); }
    QDir projectsDir() const { return QDir(dataDir().filePath("projects")); }

    // A database as a start of the daemon builds it; the previous one goes.
    ProjectDatabase& open()
    {
        close();
        _database = std::make_unique<ProjectDatabase>(
            _hub, _eventLog, dataDir(), _settings, _statistics, _realms, nullptr,
            [this](QThreadPool& pool, const QJsonValue& config, const PublicKey& key,
                   std::shared_ptr<StoragePolicy> policy) {
                auto made = std::make_unique<HoldingStoreFactory>(pool, config, key, std::move(policy));
                factory = made.get();
                return made;
            });
        QObject::connect(_database.get(), &ProjectDatabase::projectsLoaded,
                         [this](const QVector<ProjectLoadState>& states) {
                             ++loadedSignals;
                             loadStates = states;
                         });
        return *_database;
    }
    void close()
    {
        _database.reset();
        factory = nullptr;
        loadedSignals = 0;
        loadStates.clear();
        drainEvents();
    }
    ProjectDatabase& database() { return *_database; }

    // Loads and waits for projectsLoaded.
    void loadAndWait()
    {
        database().load();
        ASSERT_TRUE(pumpUntil([this] { return loadedSignals > 0; }));
    }

    // Makes projects with a database of their own, as an earlier run of the
    // daemon made them; their directories.
    QStringList makeProjects(int count)
    {
        open();
        loadAndWait();
        QStringList paths;
        for (int i = 0; i < count; ++i) {
            auto future = database().createNewProject(QStringLiteral("project %1").arg(i), "description",
                                                      QString(), StreamChunker::smallChunks(), {}, {});
            EXPECT_TRUE(future.isFinished());
            paths << future.result().get().path();
        }
        close();
        return paths;
    }

    // The failure of a finished future, empty when it succeeded.
    template <typename T>
    static QString failure(QFuture<T> future)
    {
        try {
            future.waitForFinished();
            return QString();
        } catch (const Exception& e) {
            return e.message();
        }
    }

    QTemporaryDir _temp;
    FakeHub _hub;
    Settings::FromMap _settings{{}};
    StatisticsCollector _statistics{_settings, false};
    NoRealms _realms;
    PylvanEventLog _eventLog;
    QList<EventLog::Event> events;
    std::unique_ptr<ProjectDatabase> _database;
    HoldingStoreFactory* factory = nullptr;
    int loadedSignals = 0;
    QVector<ProjectLoadState> loadStates;
};

} // namespace DatabaseFixture
