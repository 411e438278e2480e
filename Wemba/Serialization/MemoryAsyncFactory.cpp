/*
 * Turns a JSON config into a store directory and a store directory back into a running store.
 * create() reduces the checked input to type, storage limit and delay before handing it to
 * createStoreDirectory(); load() reads the delay back through the same delayOf(), so both treat a
 * malformed value alike. The path of the config file goes to the store too, which parses its id
 * from it.
 */
#include "Wemba/Serialization/MemoryAsyncFactory.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/MemoryAsyncStore.h"
#include "Wemba/Serialization/StoragePolicy.h"
#include "Wemba/Util/Promise.h"

#include <QDir>

namespace {
const QString memoryAsyncTypeName = QStringLiteral("MEMORYASYNC");

// The integer value of "delay"; 0 when absent or not an integer.
qint64 delayOf(const QJsonObject& config)
{
    const QJsonValue value = config.value(QStringLiteral("delay"));
    if (!value.isDouble())
        return 0;
    // The test below is negated so that NaN, for which both comparisons are false, also ends as 0.
    const double number = value.toDouble();
    // Outside qint64's range the conversion is undefined: such a delay counts
    // as none, like a fractional one.
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0))
        return 0;
    // 1.5 converts to 1, and 1.0 differs from 1.5, so the answer is 0; 250.0 survives the round
    // trip and gives 250.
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
    const QJsonObject input = checkCreateInput(path, config, memoryAsyncTypeName);
    const qint64 delay = delayOf(input);
    QJsonObject file;
    file.insert(QStringLiteral("type"), QStringLiteral("MemoryAsync"));
    file.insert(QStringLiteral("storageLimit"), QString::number(getStorageLimit(input)));
    file.insert(QStringLiteral("delay"), delay);
    createStoreDirectory(path, file, QStringLiteral("Failed to create MemoryAsync store."));
}

KeyValueFactory::LoadResult MemoryAsyncFactory::load(const QString& path, QObject* parent)
{
    // The store finishes this promise and the caller gets its future; with no delay it is already
    // finished when load() returns.
    Promise<void> loaded;
    const QJsonObject config = loadConfig(path, memoryAsyncTypeName);
    const QString configPath = QDir(path).filePath(QStringLiteral("store.json"));
    const std::chrono::duration<long, std::ratio<1, 1000>> delay(long(delayOf(config)));
    StorePointer store(new MemoryAsyncStore(configPath, _policy, loaded, parent, delay));
    return LoadResult(loaded.future(), std::move(store));
}
