/*
 * Creates a store directory by writing its "store.json", and loads one by checking that file and
 * opening a ForestStore on it. Both ways run the same type and version checks, so whatever
 * create() writes must keep passing them in load(). Failures found here are thrown to the caller,
 * not put in a future.
 */
#include "Wemba/Serialization/Forest/ForestFactory.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Forest/ForestStore.h"
#include "Wemba/Serialization/Store/UUID.h"
#include "Wemba/Serialization/Success.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>

namespace {

// The type and version checks that creation and loading share.
void checkTypeAndVersion(const QJsonObject& config)
{
    // Case does not matter: "forest" passes as well as the "Forest" that create() writes. A
    // missing type is no string and fails too.
    const QJsonValue type = config.value(QStringLiteral("type"));
    if (!type.isString() || type.toString().toUpper() != QLatin1String("FOREST"))
        throw RuntimeException("ForestFactory: type not set to \"Forest\"", {}, HERE);
    // The key alone is refused, even with a null value.
    if (config.contains(QStringLiteral("version")))
        throw RuntimeException("ForestFactory: unsupported version", {}, HERE);
}

bool exists(const QString& path)
{
    // QFileInfo::exists() follows links and is false for a dangling one, so a link itself also
    // counts as taken.
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

} // namespace

ForestFactory::ForestFactory(QThreadPool& pool) : KeyValueFactory(nullptr), _pool(pool) {}

void ForestFactory::create(const QString& path, const QJsonValue& config)
{
    if (!config.isObject())
        throw RuntimeException("ForestFactory: Configuration is not an object", {}, HERE);
    const QJsonObject input = config.toObject();
    checkTypeAndVersion(input);
    const uint64_t limit = getStorageLimit(input);
    if (exists(path))
        throw RuntimeException("ForestFactory: path already exists", {}, HERE);
    // mkpath() also succeeds on a directory that is already there, so the check above must come
    // first.
    if (!QDir().mkpath(path))
        throw RuntimeException("ForestFactory: Could not create path", {{"path", path}}, HERE);
    try {
        QJsonObject file;
        file.insert(QStringLiteral("type"), QStringLiteral("Forest"));
        // Written as decimal text, because a JSON double loses digits above 2^53.
        file.insert(QStringLiteral("storageLimit"), QString::number(limit));
        file.insert(QStringLiteral("uuid"), Store::UUID::generate().toString());
        saveConfig(QDir(path).filePath(QStringLiteral("store.json")), file);
    } catch (const RuntimeException& e) {
        // The nothrow form lets the original error reach the caller.
        AsyncStore::cleanDirectory(path, std::nothrow);
        throw e.withFrame("Failed to create Forest store.", {}, HERE);
    }
}

KeyValueFactory::LoadResult ForestFactory::load(const QString& path, QObject* parent)
{
    if (!QFileInfo::exists(path))
        throw RuntimeException("ForestFactory: path does not exist", {{"path", path}}, HERE);
    const QDir directory(path);
    // Looked for before store.json, which a half-finished destruction may already have removed.
    if (QFileInfo::exists(directory.filePath(QStringLiteral("destroy"))))
        throw RuntimeException("Forest store is marked for destruction", {{"path", path}}, HERE);
    const QString configPath = directory.filePath(QStringLiteral("store.json"));
    if (!QFileInfo::exists(configPath))
        throw RuntimeException("ForestFactory: path does not exist", {{"path", configPath}}, HERE);
    checkTypeAndVersion(parseConfig(configPath));
    QFuture<void> loaded = success();
    StorePointer store(new ForestStore(configPath, parent));
    return LoadResult(loaded, std::move(store));
}
