/*
 * Creates, loads and rolls back a directory of child stores, each in a subdirectory named by its
 * index, with the settings in store.json. create() checks its own fields before it touches the
 * disk, builds the children through the registry and writes store.json last; a failure in either
 * step goes to rollback(). load() reads that file back and needs the same child count, because the
 * count decides which child a key belongs to.
 */
#include "Wemba/Serialization/PartitionFactory.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/PartitionAsyncStore.h"
#include "Wemba/Serialization/StoreFactory.h"
#include "Wemba/Serialization/Store/UUID.h"
#include "Wemba/Util/Promise.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <cmath>

namespace {
const QString partitionTypeName = QStringLiteral("PARTITION");

// "childCount" as an integer; 0 when it is not an integral JSON number.
qint64 childCountOf(const QJsonObject& config)
{
    const QJsonValue value = config.value(QStringLiteral("childCount"));
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // Up to 9.0e15 a double still holds whole numbers exactly and fits qint64. 3.0 gives 3, 2.5
    // and the text "3" give 0, and -1 stays -1 for the caller to judge.
    if (!std::isfinite(number) || number != std::floor(number) || std::fabs(number) > 9.0e15)
        return 0;
    return qint64(number);
}

QString childPath(const QString& path, int index)
{
    return QDir(path).filePath(QString::number(index));
}
} // namespace

// The registry is kept by reference, so it has to outlive the factory.
PartitionFactory::PartitionFactory(StoreFactory& registry, QObject* parent)
    : KeyValueFactory(parent), _registry(registry)
{
}

void PartitionFactory::create(const QString& path, const QJsonValue& config)
{
    if (!config.isObject())
        throw RuntimeException("Not a valid object", {}, HERE);
    const QJsonObject input = config.toObject();
    if (input.value(QStringLiteral("type")).toString().toUpper() != partitionTypeName)
        throw RuntimeException("Type mismatch", {}, HERE);
    if (input.contains(QStringLiteral("version")))
        throw RuntimeException("Unsupported version", {}, HERE);
    if (!input.contains(QStringLiteral("childCount")) || !input.contains(QStringLiteral("children")))
        throw RuntimeException("Json Object missing fields", {}, HERE);
    const qint64 childCount = childCountOf(input);
    if (childCount < 1)
        throw RuntimeException("ChildCount must be at least 1", {}, HERE);
    if (childCount > maxChildCount)
        throw RuntimeException(QStringLiteral("ChildCount must be at most %1").arg(maxChildCount), {}, HERE);
    // A value that is no array turns into an empty one and fails the count test below.
    const QJsonArray children = input.value(QStringLiteral("children")).toArray();
    if (children.size() != childCount)
        throw RuntimeException(QStringLiteral("ChildCount is off (%1 != %2)").arg(children.size()).arg(childCount),
                               {}, HERE);
    const uint64_t limit = getStorageLimit(input);
    const QString prefix = input.value(QStringLiteral("prefix")).toString();
    // exists() follows links and is false for a dangling one, hence the separate link test.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        throw RuntimeException("Path already exists", {}, HERE);
    // mkdir() makes one level only, so the parent directory must exist.
    if (!QDir().mkdir(path))
        throw RuntimeException("Failed to create directory", {{"path", path}}, HERE);
    LOG_VERBOSE("Creating partition store with child count {childCount}", childCount);

    QJsonArray entries;
    for (int i = 0; i < int(childCount); ++i) {
        QJsonObject childInput = children.at(i).toObject();
        // Replaces any prefix the child's own entry carries.
        childInput.insert(QStringLiteral("prefix"), prefix);
        try {
            _registry.create(childPath(path, i), childInput);
        } catch (const RuntimeException& e) {
            // Child i is included, as its creation may have left files behind.
            rollback(path, i);
            throw e.withFrame("Failed to create Partition store.", {}, HERE);
        }
        entries.append(QJsonObject{{QStringLiteral("type"), childInput.value(QStringLiteral("type"))}});
    }

    QJsonObject file;
    file.insert(QStringLiteral("type"), QStringLiteral("Partition"));
    file.insert(QStringLiteral("childCount"), childCount);
    file.insert(QStringLiteral("children"), entries);
    // Kept as text, since JSON numbers are read as doubles and would round large limits above
    // 2^53; load() parses the text again.
    file.insert(QStringLiteral("storageLimit"), QString::number(limit));
    file.insert(QStringLiteral("uuid"), Store::UUID::generate().toString());
    try {
        saveConfig(QDir(path).filePath(QStringLiteral("store.json")), file);
    } catch (const RuntimeException& e) {
        // Without "store.json" the directory could never be loaded again, and
        // its children never released: take them back as well.
        rollback(path, int(childCount) - 1);
        throw e.withFrame("Failed to create Partition store.", {}, HERE);
    }
}

// Loads each child and destroys it through its own markForDestruction(), last child first. A
// RuntimeException is logged and not passed on, so the other children still get their turn and
// create() can report the original failure.
void PartitionFactory::rollback(const QString& path, int lastChild)
{
    for (int j = lastChild; j >= 0; --j) {
        const QString child = childPath(path, j);
        try {
            KeyValueFactory::LoadResult loaded = _registry.load(child, nullptr);
            AsyncStore* store = std::get<1>(loaded).release();
            QFuture<Store::DestructionResult> destroyed = store->markForDestruction();
            // Deleted at once: the store's destructor removes its data.
            delete store;
            destroyed.waitForFinished();
        } catch (const RuntimeException& e1) {
            // A child whose creation stopped early may have left no directory.
            if (QFileInfo::exists(child))
                AsyncStore::cleanDirectory(child, std::nothrow);
            LOG_ERROR("Failed to rollback path {child}", child, e1.message());
        }
    }
    // rmdir() removes an empty directory only, so a child left behind keeps it.
    QDir().rmdir(path);
}

KeyValueFactory::LoadResult PartitionFactory::load(const QString& path, QObject* parent)
{
    Promise<void> loaded;
    const QJsonObject config = loadConfig(path, partitionTypeName);
    const QString configPath = QDir(path).filePath(QStringLiteral("store.json"));
    // A missing or malformed count gives 0; the loop below then adds no child, and the store's
    // constructor throws "Store list is empty."
    const qint64 childCount = childCountOf(config);
    // The count comes from a file: never trust it with an allocation.
    if (childCount > maxChildCount)
        throw RuntimeException(QStringLiteral("ChildCount must be at most %1").arg(maxChildCount), {}, HERE);
    bool valid = false;
    unsigned long limit = config.value(QStringLiteral("storageLimit")).toString().toULong(&valid);
    if (!valid)
        limit = 0;

    std::vector<PartitionAsyncStore::Child> children;
    for (int i = 0; i < int(childCount); ++i) {
        KeyValueFactory::LoadResult child = _registry.load(childPath(path, i), nullptr);
        // release() hands over the raw pointer, and a QSharedPointer given no deleter uses plain
        // delete, so dropping the last reference deletes the child on the spot.
        // PartitionAsyncStore::destroy() depends on that. The child is loaded without a parent,
        // which would be a second owner.
        children.emplace_back(QSharedPointer<AsyncStore>(std::get<1>(child).release()), std::get<0>(child));
    }
    StorePointer store(new PartitionAsyncStore(std::move(children), configPath, limit, loaded, parent));
    return LoadResult(loaded.future(), std::move(store));
}
