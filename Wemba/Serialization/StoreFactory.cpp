/*
 * Maps store type names to factories and forwards create and load to the matching one.
 * Construction first settles the network manager, pool and device key, then fills the registry,
 * since factories are built from them. create takes the type from the configuration, load from the
 * directory's store.json; both go through getFactory, which throws for an unknown name.
 */
#include "Wemba/Serialization/StoreFactory.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Dara/Factory.h"
#include "Wemba/Serialization/Forest/ForestFactory.h"
#include "Wemba/Serialization/MemoryAsyncFactory.h"
#include "Wemba/Serialization/MemoryFactory.h"
#include "Wemba/Serialization/PartitionFactory.h"
#include "Wemba/Serialization/S3Factory.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/SwiftFactory.h"
#include "Wemba/Serialization/TestThrowFactory.h"
#include "Wemba/Util/TimedNetworkAccessManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

StoreFactory::StoreFactory(QThreadPool& pool, const QJsonValue& defaultConfig, const PublicKey& deviceKey,
                           std::shared_ptr<StoragePolicy> policy, QObject* parent)
    : StoreFactory(nullptr, pool, defaultConfig, deviceKey, std::move(policy), parent)
{
}

StoreFactory::StoreFactory(std::unique_ptr<INetworkAccessManager> manager, QThreadPool& pool,
                           const QJsonValue& defaultConfig, const PublicKey& deviceKey,
                           std::shared_ptr<StoragePolicy> policy, QObject* parent)
    : KeyValueFactory(parent)
    , _networkAccessManager(manager ? std::move(manager)
                                    : std::make_unique<TimedNetworkAccessManager>(this, std::chrono::seconds(60)))
    , _pool(pool)
    , _defaultConfig(defaultConfig)
    , _deviceKey(deviceKey)
{
    addFactories(std::move(policy));
}

// Defined here because the header only forward-declares INetworkAccessManager, and unique_ptr
// needs the complete type to delete it.
StoreFactory::~StoreFactory() = default;

void StoreFactory::addFactory(const QString& name, KeyValueFactory* factory)
{
    // Ownership is taken before the name is checked, so the early return also disposes of a
    // rejected factory. Names must be upper case, as getFactory upper-cases what it looks up.
    std::unique_ptr<KeyValueFactory, DelayedDestructor<KeyValueFactory>> owned(factory);
    if (_factories.count(name) != 0)
        return;
    _factories.emplace(name, std::move(owned));
}

void StoreFactory::addFactories(std::shared_ptr<StoragePolicy> policy)
{
    // The registry grows with the store types of the process: the on-disk
    // engines and the remote object stores register here as they are built.
    addFactory(QStringLiteral("DARA"), new Dara::Factory(nullptr));
    addFactory(QStringLiteral("FOREST"), new ForestFactory(_pool));
    // Receives this registry while it is still being filled, so types may be looked up through it
    // only after construction.
    addFactory(QStringLiteral("PARTITION"), new PartitionFactory(*this, nullptr));
    addFactory(QStringLiteral("TESTTHROW"), new TestThrowFactory(nullptr));
    addFactory(QStringLiteral("MEMORYASYNC"), new MemoryAsyncFactory(policy, nullptr));
    addFactory(QStringLiteral("MEMORY"), new MemoryFactory(nullptr));
    addFactory(QStringLiteral("S3"), new S3Factory(*_networkAccessManager, _deviceKey, policy, nullptr));
    addFactory(QStringLiteral("SWIFT"), new SwiftFactory(*_networkAccessManager, policy, nullptr));
}

KeyValueFactory* StoreFactory::getFactory(const QString& type) const
{
    auto it = _factories.find(type.toUpper());
    // "dara" finds DARA. The message quotes at most 40 characters of the type, which can be
    // arbitrary text from a store.json.
    if (it == _factories.end())
        throw RuntimeException(QStringLiteral("Not a valid type of Store (%1)").arg(type.left(40)), {}, HERE);
    return it->second.get();
}

QString StoreFactory::getType(const QString& path)
{
    const QString file = QDir(path).filePath(QStringLiteral("store.json"));
    if (!QFileInfo::exists(file))
        throw RuntimeException("store.json does not exist", {}, HERE);
    QFile input(file);
    // A file that cannot be opened leaves this empty, which parses to no object and ends in the
    // same exception as malformed JSON.
    QByteArray content;
    if (input.open(QIODevice::ReadOnly))
        content = input.readAll();
    const QJsonDocument document = QJsonDocument::fromJson(content);
    if (!document.isObject())
        throw RuntimeException("Failed to read store.json file", {}, HERE);
    // A missing or non-string type gives an empty string, which getFactory refuses.
    return document.object().value(QStringLiteral("type")).toString();
}

void StoreFactory::create(const QString& path)
{
    create(path, _defaultConfig);
}

void StoreFactory::create(const QString& path, const QJsonValue& config)
{
    // exists() follows links and is false for a dangling one, so isSymLink() is needed to refuse
    // that path too.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        throw RuntimeException("Path already exists", {}, HERE);
    const QString type = config.toObject().value(QStringLiteral("type")).toString();
    getFactory(type)->create(path, config);
}

KeyValueFactory::LoadResult StoreFactory::load(const QString& path, QObject* parent)
{
    return getFactory(getType(path))->load(path, parent);
}
