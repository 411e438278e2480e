#pragma once

#include "Wemba/Cryptography/PublicKey.h"
#include "Wemba/Serialization/KeyValueFactory.h"

#include <QJsonValue>

#include <map>
#include <memory>

class INetworkAccessManager;
class QThreadPool;
class StoragePolicy;

// The one entry point that creates and opens store directories of any type:
// it reads the store type (from the creation input, or from the directory's
// "store.json") and hands the work to the factory registered for that type.
// Types are compared upper-cased. The registry is complete when its
// constructor returns and is only read afterwards, from any thread.
class StoreFactory : public KeyValueFactory {
    Q_OBJECT

public:
    // The remote object stores' requests time out after 60 seconds.
    StoreFactory(QThreadPool& pool, const QJsonValue& defaultConfig, const PublicKey& deviceKey,
                 std::shared_ptr<StoragePolicy> policy, QObject* parent = nullptr);
    // Takes over the manager through which the remote object stores send
    // their requests.
    StoreFactory(std::unique_ptr<INetworkAccessManager> manager, QThreadPool& pool, const QJsonValue& defaultConfig,
                 const PublicKey& deviceKey, std::shared_ptr<StoragePolicy> policy, QObject* parent = nullptr);
    ~StoreFactory() override;

    // The factory registered under the upper-cased type (never null); throws
    // "Not a valid type of Store (%1)".
    KeyValueFactory* getFactory(const QString& type) const;
    // The "type" of the "store.json" in the directory path.
    static QString getType(const QString& path);

    // create(path, default configuration).
    void create(const QString& path);
    void create(const QString& path, const QJsonValue& config) override;
    LoadResult load(const QString& path, QObject* parent) override;

    // The manager lent to the remote object stores.
    INetworkAccessManager& networkAccessManager() const { return *_networkAccessManager; }

private:
    void addFactories(std::shared_ptr<StoragePolicy> policy);
    // Registers the factory unless the name is taken; then it is released.
    void addFactory(const QString& name, KeyValueFactory* factory);

    std::unique_ptr<INetworkAccessManager> _networkAccessManager;
    QThreadPool& _pool;
    QJsonValue _defaultConfig;
    PublicKey _deviceKey;
    std::map<QString, std::unique_ptr<KeyValueFactory, DelayedDestructor<KeyValueFactory>>> _factories;
};
