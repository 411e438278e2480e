#include "Wemba/Serialization/MemoryAsyncFactory.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/MemoryAsyncStore.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Serialization/Store/UUID.h"
#include "Wemba/Util/Promise.h"

#include <QDir>
#include <QFileInfo>

namespace {
const QString registryName = QStringLiteral("MEMORYASYNC");

// The integer value of "delay"; 0 when absent or not an integer.
qint64 delayOf(const QJsonObject& config)
{
    const QJsonValue value = config.value(QStringLiteral("delay"));
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (number != double(qint64(number)))
        return 0;
    return qint64(number);
}
} // namespace

MemoryAsyncFactory::MemoryAsyncFactory(std::shared_ptr<StoragePolicy> policy, QObject* parent)
    : KeyValueFactory(parent), _policy(std::move(policy))
{
}

void MemoryAsyncFactory::create(const QString& path, const QJsonValue& config)
{
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        throw RuntimeException("Path already exists", {}, HERE);
    const QJsonObject input = config.toObject();
    if (input.value(QStringLiteral("type")).toString().toUpper() != registryName)
        throw RuntimeException("Type mismatch", {}, HERE);
    if (input.contains(QStringLiteral("version")))
        throw RuntimeException("Unsupported version", {}, HERE);
    const qint64 delay = delayOf(input);
    const uint64_t limit = getStorageLimit(input);
    if (!QDir().mkdir(path))
        throw RuntimeException("Failed to create directory", {{"path", path}}, HERE);
    try {
        QJsonObject file;
        file.insert(QStringLiteral("type"), QStringLiteral("MemoryAsync"));
        file.insert(QStringLiteral("storageLimit"), QString::number(limit));
        file.insert(QStringLiteral("uuid"), Store::UUID::generate().toString());
        file.insert(QStringLiteral("delay"), delay);
        saveConfig(QDir(path).filePath(QStringLiteral("store.json")), file);
    } catch (const RuntimeException& e) {
        AsyncStore::cleanDirectory(path, std::nothrow);
        throw e.withFrame("Failed to create MemoryAsync store.", {}, HERE);
    }
}

KeyValueFactory::LoadResult MemoryAsyncFactory::load(const QString& path, QObject* parent)
{
    Promise<void> loaded;
    const QJsonObject config = loadConfig(path, registryName);
    const QString configPath = QDir(path).filePath(QStringLiteral("store.json"));
    const std::chrono::duration<long, std::ratio<1, 1000>> delay(long(delayOf(config)));
    StorePointer store(new MemoryAsyncStore(configPath, _policy, loaded, parent, delay));
    return LoadResult(loaded.future(), std::move(store));
}
