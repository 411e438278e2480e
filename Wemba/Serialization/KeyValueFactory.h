#pragma once

#include "Wemba/Serialization/AsyncStore.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QFuture>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <tuple>

// The base of every per-type store factory: it creates store directories
// with their "store.json" and loads them again as store objects.
class KeyValueFactory : public QObject {
    Q_OBJECT

public:
    using StorePointer = std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>;
    using LoadResult = std::tuple<QFuture<void>, StorePointer>;

    explicit KeyValueFactory(QObject* parent = nullptr);
    ~KeyValueFactory() override;

    // Makes a new store directory at path from the creation input; throws on
    // any failure. No store object is made.
    virtual void create(const QString& path, const QJsonValue& config) = 0;
    // The store of the directory at path, with a future that finishes when it
    // is usable; throws on a failure found before the store exists.
    virtual LoadResult load(const QString& path, QObject* parent) = 0;

    // The "storageLimit" of a creation input or "store.json"; 0 when absent.
    static uint64_t getStorageLimit(const QJsonObject& config);
    // The JSON object in the file at path (a "store.json").
    static QJsonObject parseConfig(const QString& path);
    // The "store.json" of the store directory at path, checked for loading:
    // no "destroy" marker, the type registered as registryName (compared in
    // upper case) and no "version".
    static QJsonObject loadConfig(const QString& path, const QString& registryName);
    // Writes config as a new file at path; an existing file is never replaced.
    static void saveConfig(const QString& path, const QJsonObject& config);

protected:
    // The creation input config of a store type registered as registryName,
    // checked: nothing at path yet, the type (compared in upper case) and no
    // "version".
    static QJsonObject checkCreateInput(const QString& path, const QJsonValue& config,
                                        const QString& registryName);
    // Makes the directory at path and writes file, with a new "uuid", as its
    // "store.json"; when that fails the directory is removed again and the
    // failure thrown with the frame failureContext.
    static void createStoreDirectory(const QString& path, QJsonObject file, const QString& failureContext);
};
