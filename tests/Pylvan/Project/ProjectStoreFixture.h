#pragma once

#include "Pylvan/Project/ProjectSettings.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Util/FutureConnector.h"
#include "Wemba/Util/Promise.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace ProjectStoreFixture {

// The real store factory, except that a load it is told to hold back reports
// its store ready (or failed) only when the test says so.
class GatedStoreFactory : public StoreFactory {
public:
    explicit GatedStoreFactory(const PublicKey& deviceKey)
        : StoreFactory(*QThreadPool::globalInstance(), QJsonObject{{"type", "Memory"}}, deviceKey,
                       std::make_shared<StoragePolicy>(0))
    {
    }

    void create(const QString& path, const QJsonValue& config) override
    {
        createdWith = config.toObject();
        StoreFactory::create(path, config);
    }

    LoadResult load(const QString& path, QObject* parent) override
    {
        LoadResult loaded = StoreFactory::load(path, parent);
        if (!holdBack)
            return loaded;
        gate = Promise<void>();
        return LoadResult(gate.future(), std::move(std::get<1>(loaded)));
    }

    bool holdBack = false;
    Promise<void> gate;
    QJsonObject createdWith;
};

// Waits until every callback queued on the future-connector thread before
// this call has run.
inline void drainFutureConnector()
{
    Promise<void> done;
    Promise<void> marker;
    marker.setResult();
    FutureConnector::instance()->connect(marker.future(), done, done);
    done.future().waitForFinished();
}

// What projectStoreLoaded reported, received on the test's thread.
struct LoadReports : QObject {
    explicit LoadReports(ProjectStore& store)
    {
        QObject::connect(
            &store, &ProjectStore::projectStoreLoaded, this,
            [this](ProjectStore::State state, const QString& error) {
                states.append(state);
                errors.append(error);
                loop.quit();
            },
            Qt::QueuedConnection);
    }
    // Runs the event loop until a report has come (with a generous safety
    // net against a hang, not a measure of speed).
    void waitForOne()
    {
        if (!states.isEmpty())
            return;
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    QList<ProjectStore::State> states;
    QStringList errors;
    QEventLoop loop;
};

class ProjectStoreTest : public ::testing::Test {
protected:
    QTemporaryDir _temp;
    PrivateKey _deviceKey = PrivateKey::random();
    GatedStoreFactory _factory{_deviceKey.publicKey()};
    QDir _projectDir{QDir(_temp.path()).filePath("project")};
    std::unique_ptr<ProjectSettings> _settings;
    QByteArray _uuid = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    SymmetricKey _metaKey = SymmetricKey::generateKey();
    SymmetricKey _contentKey = SymmetricKey::generateKey();

    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(_projectDir.path()));
        _settings = std::make_unique<ProjectSettings>(_projectDir, _deviceKey);
    }

    // The settings of a project, with or without the content key.
    void writeSettings(bool withContentKey = true)
    {
        ASSERT_TRUE(_settings->set("uuid", _uuid));
        ASSERT_TRUE(_settings->set("metaPrivateKey", _metaKey.toByteArray().toQByteArray()));
        if (withContentKey) {
            ASSERT_TRUE(_settings->set("contentPrivateKey", _contentKey.toByteArray().toQByteArray()));
        }
    }

    // A complete new project whose content store has the configuration.
    void makeProject(const QJsonObject& config = QJsonObject{{"type", "Memory"}}, bool withContentKey = true)
    {
        writeSettings(withContentKey);
        ProjectStore::initializeContentStore(_projectDir.path(), _factory, config, 1, "prefix");
    }

    std::shared_ptr<ProjectStore> open()
    {
        return std::make_shared<ProjectStore>(_projectDir, *_settings, _factory);
    }

    void writeFile(const QString& name, const QByteArray& content)
    {
        QFile file(_projectDir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(content), content.size());
    }
};

} // namespace ProjectStoreFixture
