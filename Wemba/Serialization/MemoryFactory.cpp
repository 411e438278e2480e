#include "Wemba/Serialization/MemoryFactory.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Success.h"
#include "Wemba/Serialization/MemoryStore.h"
#include "Wemba/Serialization/Store/UUID.h"
#include "Wemba/Util/Promise.h"

#include <QDir>
#include <QFileInfo>

namespace {
const QString registryName = QStringLiteral("MEMORY");
} // namespace

void MemoryFactory::create(const QString& path, const QJsonValue& config)
{
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        throw RuntimeException("Path already exists", {}, HERE);
    const QJsonObject input = config.toObject();
    if (input.value(QStringLiteral("type")).toString().toUpper() != registryName)
        throw RuntimeException("Type mismatch", {}, HERE);
    if (input.contains(QStringLiteral("version")))
        throw RuntimeException("Unsupported version", {}, HERE);
    const uint64_t limit = getStorageLimit(input);
    if (!QDir().mkdir(path))
        throw RuntimeException("Failed to create directory", {{"path", path}}, HERE);
    try {
        QJsonObject file;
        file.insert(QStringLiteral("type"), QStringLiteral("Memory"));
        file.insert(QStringLiteral("storageLimit"), QString::number(limit));
        file.insert(QStringLiteral("uuid"), Store::UUID::generate().toString());
        saveConfig(QDir(path).filePath(QStringLiteral("store.json")), file);
    } catch (const RuntimeException& e) {
        AsyncStore::cleanDirectory(path, std::nothrow);
        throw e.withFrame("Failed to create memory store.", {}, HERE);
    }
}

KeyValueFactory::LoadResult MemoryFactory::load(const QString& path, QObject* parent)
{
    loadConfig(path, registryName);
    return LoadResult(success(), StorePointer(new MemoryStore(parent)));
}
