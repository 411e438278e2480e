/*
 * Writes the config of a memory store's directory and, on load, hands out a fresh MemoryStore
 * together with an already finished future, since there is no content to read in.
 */
#include "Wemba/Serialization/MemoryFactory.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Success.h"
#include "Wemba/Serialization/MemoryStore.h"
#include "Wemba/Util/Promise.h"

#include <QDir>

namespace {
const QString memoryTypeName = QStringLiteral("MEMORY");
} // namespace

void MemoryFactory::create(const QString& path, const QJsonValue& config)
{
    const QJsonObject input = checkCreateInput(path, config, memoryTypeName);
    QJsonObject file;
    file.insert(QStringLiteral("type"), QStringLiteral("Memory"));
    file.insert(QStringLiteral("storageLimit"), QString::number(getStorageLimit(input)));
    createStoreDirectory(path, file, QStringLiteral("Failed to create memory store."));
}

KeyValueFactory::LoadResult MemoryFactory::load(const QString& path, QObject* parent)
{
    // The returned config is dropped because the store takes no setting from it; the call remains
    // for reading the file and checking it against the type name.
    loadConfig(path, memoryTypeName);
    return LoadResult(success(), StorePointer(new MemoryStore(parent)));
}
