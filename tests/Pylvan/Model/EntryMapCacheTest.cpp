/*
 * Exercises EntryMapCache, which stores maps of directory entries as listings under a content key
 * and turns such keys back into maps. Real encrypted in-memory stores sit underneath, wrapped so
 * that a test can count reads and writers or run code in the middle of a read. A test usually
 * stores through the fixture's _cache and loads through a second cache on the same stores, since
 * the first would answer from memory. The later tests go through Dir::serialize and
 * Dir::deserialize, which put a one-row top listing above the root's own.
 */
#include "Pylvan/Model/EntryMapCache.h"

#include "Pylvan/Model/ArchivedDir.h"
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Model/Listing.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Serialization/StreamChunker.h"
#include "Wemba/Serialization/Support/MerkleTreeStore.h"

#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QtConcurrent>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace EntryMapCacheTestLocal {

namespace {

using TestSupport::LogCapture;
using TestSupport::thrownMessage;

QDateTime utc(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

std::shared_ptr<File> file(const QString& name, quint64 size, qint64 msecs = 1000)
{
    // The content key follows from the size alone: size 5 gives 64 times 'f', and sizes 1 and 27
    // give the same key. Size 0 gets no key, because File refuses an empty file that has one. Two
    // calls with equal arguments therefore build equal files.
    return std::make_shared<File>(name, utc(msecs), size, size ? QByteArray(64, char('a' + size % 26)) : QByteArray());
}

EntryMapPtr entryMap(const QList<EntryPtr>& entries)
{
    // Entries are filed under their own names, so this helper cannot build a mismatched map, and
    // of two entries with one name the later replaces the earlier.
    QMap<QString, EntryPtr> map;
    for (const EntryPtr& entry : entries)
        map.insert(entry->name(), entry);
    return std::make_shared<const QMap<QString, EntryPtr>>(map);
}

// Reads through a real store reader, counting the reads and running a hook
// before each.
class ProbeReader : public EncryptedContentAddressed::ReaderInterface {
public:
    ProbeReader(std::unique_ptr<EncryptedContentAddressed::ReaderInterface> reader, std::atomic<int>& gets,
                const std::function<void()>& hook)
        : _reader(std::move(reader)), _gets(gets), _hook(hook)
    {
    }
    bool has(const QByteArray& key) const override { return _reader->has(key); }
    QByteArray get(const QByteArray& key) const override
    {
        // Counted before the hook and before the read itself, so a read that fails still counts,
        // and reads made from inside the hook are added after this one.
        ++_gets;
        if (_hook)
            _hook();
        return _reader->get(key);
    }
    long long keyCount() const override { return _reader->keyCount(); }

private:
    std::unique_ptr<EncryptedContentAddressed::ReaderInterface> _reader;
    // Refers to the counter in the ProbeStore, so a reader must not outlive the store that made
    // it.
    std::atomic<int>& _gets;
    // A copy taken when the reader is made. Changing ProbeStore::readHook later affects new
    // readers, not those already in use.
    std::function<void()> _hook;
};

// A real encrypted store in memory that counts the store reads and the merkle
// puts (each makes one writer), and can run a hook before every read.
class ProbeStore : public EncryptedContentAddressed::StoreInterface {
public:
    std::unique_ptr<EncryptedContentAddressed::ReaderInterface> reader() const override
    {
        // Reads are counted through this wrapper. The store's own get() goes straight to the inner
        // store and touches neither the counter nor the hook.
        return std::make_unique<ProbeReader>(_inner.store().reader(), gets, readHook);
    }
    std::unique_ptr<EncryptedContentAddressed::WriterInterface> writer() override
    {
        // Counts writers handed out, not blocks written, so one listing adds one however many
        // chunks it is cut into.
        ++puts;
        return _inner.store().writer();
    }
    EncryptedContentAddressed::Encoder encoder() const override { return _inner.store().encoder(); }
    bool has(const QByteArray& key) const override { return _inner.store().has(key); }
    QByteArray get(const QByteArray& key) const override { return _inner.store().get(key); }
    long long keyCount() const override { return _inner.store().keyCount(); }
    QByteArray put(const QByteArray& value, bool overwrite) override { return _inner.store().put(value, overwrite); }

    // Mutable because reader() is const but hands out a reference for counting, and atomic because
    // loads may read from several threads at once.
    mutable std::atomic<int> gets{0};
    std::atomic<int> puts{0};
    // Set before reads start; runs on the reading thread.
    std::function<void()> readHook;

private:
    mutable TestSupport::MerkleTreeStore _inner;
};

class EntryMapCacheTest : public ::testing::Test {
protected:
    // Starts with nothing in memory but shares the stores with _cache, so what it returns has to
    // come from the stored listings.
    std::unique_ptr<EntryMapCache> freshCache() { return std::make_unique<EntryMapCache>(_metadata, _metacontent); }

    // root (time 100): a/ (b/ (x 5 bytes), y 7 bytes), c/ (z 11 bytes), top 13 bytes.
    std::shared_ptr<Dir> tree()
    {
        // No directory is created by hand: insertEntry makes a, a/b and c from the paths. The file
        // sizes add up to 5 + 7 + 11 + 13 = 36, which later tests expect as the size of the root.
        auto root = std::make_shared<Dir>("root", utc(100), QByteArray());
        EXPECT_TRUE(root->insertEntry("/a/b/x", file("x", 5), utc(100)));
        EXPECT_TRUE(root->insertEntry("/a/y", file("y", 7), utc(100)));
        EXPECT_TRUE(root->insertEntry("/c/z", file("z", 11), utc(100)));
        EXPECT_TRUE(root->insertEntry("/top", file("top", 13), utc(100)));
        return root;
    }

    QByteArray putListing(Merkle::Store& store, const Listing& listing)
    {
        // Goes around the cache, so tests can store listings that putEntryMap would not produce
        // and the cache has no copy of them in memory.
        return store.put(listing.serialize(), StreamChunker::smallChunks());
    }

    // The order of these members matters. The Merkle stores are built on the probe stores and the
    // cache on the Merkle stores, and C++ constructs members in declaration order and destroys
    // them in reverse.
    ProbeStore _metadataStore;
    ProbeStore _metacontentStore;
    Merkle::Store _metadata{_metadataStore};
    Merkle::Store _metacontent{_metacontentStore};
    EntryMapCache _cache{_metadata, _metacontent};
};

std::shared_ptr<const Dir> subdir(const DirPtr& root, const QString& path)
{
    // Null when the path leads nowhere or to a file. The callers dereference the result at once,
    // so they must pass a directory that exists.
    return std::dynamic_pointer_cast<const Dir>(root->entryFromPath(path));
}

TEST_F(EntryMapCacheTest, EmptyMapStoresAndLoadsFromTheCacheWithoutReading)
{
    const EntryMapPtr empty = entryMap({});
    const QByteArray key = _cache.putEntryMap(empty);
    ASSERT_EQ(key.size(), 64);
    // An empty map handed to putEntryMap gets a stored listing with zero rows, not an empty key.
    EXPECT_EQ(Listing::deserialize(_metadata.get(key)), Listing(0, {}, {}));

    // Taken after the check above, so that reads made by that check are not blamed on the cache.
    const int reads = _metadataStore.gets;
    // Compares the pointers: the cache must hand back the very map it was given, not an equal one.
    EXPECT_EQ(_cache.getEntryMapByContentKey(key), empty);
    EXPECT_EQ(_metadataStore.gets, reads);

    EXPECT_EQ(_cache.putEntryMap(entryMap({})), key);
    const EntryMapPtr loaded = freshCache()->getEntryMapByContentKey(key);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->isEmpty());
}

TEST_F(EntryMapCacheTest, EqualMapsGetTheSameKeyAndTheCacheKeepsTheFirst)
{
    // Two maps built apart, with equal contents but no shared objects, so an equal key can come
    // only from what they contain.
    const EntryMapPtr first = entryMap({file("f", 3), Dir::create("d", utc(5), nullptr, QByteArray())});
    const EntryMapPtr second = entryMap({file("f", 3), Dir::create("d", utc(5), nullptr, QByteArray())});
    const QByteArray key = _cache.putEntryMap(first);
    EXPECT_EQ(_cache.putEntryMap(second), key);
    // Pointer comparison again: storing the second map must not replace the first, which callers
    // may already hold.
    EXPECT_EQ(_cache.getEntryMapByContentKey(key), first);
}

TEST_F(EntryMapCacheTest, RefusesMapsItCannotStoreFaithfully)
{
    // Has an entry but an empty entryMapKey, because its own map was not stored first. A row
    // written for it would have no key leading to the file f, and the file would be lost on
    // loading.
    auto withEntries = Dir::create("d", utc(5), entryMap({file("f", 3)}), QByteArray());
    struct Case {
        const char* what;
        EntryMapPtr map;
        QString message;
    };
    const QList<Case> cases = {
        {"null map", nullptr, "Entry map is null."},
        {"name mismatch", std::make_shared<const QMap<QString, EntryPtr>>(QMap<QString, EntryPtr>{{"a", file("b", 1)}}),
         "EntryMap has invalid name mapping."},
        {"subdirectory with entries but no key", entryMap({withEntries}),
         "Tried to serialize a Dir with inconsistent EntryMap key."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int puts = _metadataStore.puts;
        EXPECT_EQ(thrownMessage([&] { _cache.putEntryMap(c.map); }), c.message);
        // The refusal has to come before a writer is opened, so a rejected map leaves nothing
        // behind in the store.
        EXPECT_EQ(_metadataStore.puts, puts);
    }
}

TEST_F(EntryMapCacheTest, EmptySubdirectoryWithoutKeyIsStoredAndLoadsWithoutMap)
{
    // A null map with an empty key is consistent, unlike the refused directory with entries. The
    // row then carries an empty key, and loading must not try to follow it.
    const QByteArray key = _cache.putEntryMap(entryMap({Dir::create("empty", utc(5), nullptr, QByteArray())}));
    const Listing listing = Listing::deserialize(_metadata.get(key));
    ASSERT_EQ(listing.entries().size(), 1);
    EXPECT_EQ(std::get<3>(listing.entries().first()), Listing::DirType);
    EXPECT_TRUE(std::get<4>(listing.entries().first()).isEmpty());
    // The directory's own row counts as one even though nothing lies below it.
    EXPECT_EQ(listing.recursiveEntryCount(), 1);

    const EntryMapPtr loaded = freshCache()->getEntryMapByContentKey(key);
    ASSERT_TRUE(loaded);
    const auto dir = std::dynamic_pointer_cast<const Dir>(loaded->value("empty"));
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->entries().isEmpty());
    EXPECT_TRUE(dir->entryMapKey().isEmpty());
}

TEST_F(EntryMapCacheTest, UnloadableListingsGiveNullAndOneError)
{
    // The stated count of 2 matches the two rows, so the repeated name is all that is wrong. Put
    // into a map unchecked, one row would silently replace the other.
    const QByteArray duplicate = putListing(
        _metadata, Listing(2,
                           {Listing::Row("n", 1, utc(1), Listing::FileType, QByteArray(64, 'a'), {}),
                            Listing::Row("n", 2, utc(2), Listing::FileType, QByteArray(64, 'b'), {})},
                           {}));
    const QByteArray unknownType = putListing(
        _metadata, Listing(1, {Listing::Row("n", 1, utc(1), Listing::Type(7), QByteArray(64, 'a'), {})}, {}));
    const QByteArray notAListing = _metadata.put("not a listing", StreamChunker::smallChunks());
    struct Case {
        const char* what;
        QByteArray key;
        // Left empty where just the number of errors is checked and not the wording.
        QString message;
    };
    const QList<Case> cases = {
        {"duplicate names", duplicate, "Not more than 1 entry with the same name allowed in the listing object."},
        {"unknown type", unknownType, "Unknown entry type"},
        {"not a listing", notAListing, ""},
        {"missing", QByteArray(64, 'm'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        // A failed load is reported by a null pointer and one logged error, not by an exception
        // reaching the caller.
        EXPECT_FALSE(_cache.getEntryMapByContentKey(c.key));
        EXPECT_EQ(capture.count(Severity::Error), 1);
        if (!c.message.isEmpty()) {
            EXPECT_TRUE(capture.contains(Severity::Error, c.message)) << capture.messages().join("\n").toStdString();
        }
    }

    // Nothing failed got cached: the missing key is read again.
    const int reads = _metadataStore.gets;
    // A remembered failure would hide a listing that arrives in the store later, so the second
    // attempt must go to the store again.
    EXPECT_FALSE(_cache.getEntryMapByContentKey(QByteArray(64, 'm')));
    EXPECT_GT(_metadataStore.gets, reads);
}

TEST_F(EntryMapCacheTest, OtherKeyLengthsAreReadFromMetacontentWithoutTheirFirstByte)
{
    const QByteArray stored = putListing(_metacontent, Listing(1, {Listing::Row("f", 4, utc(1), Listing::FileType,
                                                                                QByteArray(64, 'q'), {})},
                                                               {}));
    // One byte longer than the 64 of a metadata key. That length sends the lookup to the
    // metacontent store, where the listing is found under the key without its first byte.
    const QByteArray key = QByteArray(1, '\x02') + stored;
    const EntryMapPtr loaded = _cache.getEntryMapByContentKey(key);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->keys(), QStringList{"f"});
    EXPECT_EQ(_metadataStore.gets, 0);

    const int reads = _metacontentStore.gets;
    // The map is cached under the full key, prefix included, so asking again returns the same
    // pointer without a read.
    EXPECT_EQ(_cache.getEntryMapByContentKey(key), loaded);
    EXPECT_EQ(_metacontentStore.gets, reads);
}

TEST_F(EntryMapCacheTest, LoadsChainsUpToTheDepthBoundAndRefusesDeeperOnes)
{
    // Builds the given number of nested directories from the inside out and returns the key of the
    // outermost one's map. With 3 levels that is d holding d holding an empty d; with 1 the loop
    // does not run.
    const auto chain = [&](int levels) {
        std::shared_ptr<Dir> dir = std::make_shared<Dir>("d", utc(1), QByteArray());
        for (int i = 1; i < levels; ++i)
            dir = Dir::create("d", utc(1), entryMap({dir}), QByteArray());
        dir->putEntryMap(_cache);
        return dir->entryMapKey();
    };
    const QByteArray atBound = chain(EntryMapCache::maximumDepth);
    // Storing has no depth bound of its own here: the chain that is one level too deep gets a key,
    // and the refusal comes on loading.
    const QByteArray overBound = chain(EntryMapCache::maximumDepth + 1);

    // Needs a fresh cache, since _cache still holds the maps it has just stored and could answer
    // without walking down the listings.
    EXPECT_TRUE(freshCache()->getEntryMapByContentKey(atBound));

    LogCapture capture;
    EXPECT_FALSE(freshCache()->getEntryMapByContentKey(overBound));
    EXPECT_TRUE(capture.contains(Severity::Error, "Listing tree is deeper than 256 levels."))
        << capture.messages().join("\n").toStdString();
}

TEST_F(EntryMapCacheTest, ReentrantLoadFromALocalEventLoopDoesNotWaitForItself)
{
    const QByteArray first = tree()->serialize(_cache);
    auto other = std::make_shared<Dir>("other", utc(200), QByteArray());
    ASSERT_TRUE(other->insertEntry("/o/p", file("p", 9), utc(200)));
    const QByteArray second = other->serialize(_cache);

    const auto cache = freshCache();
    EntryMapPtr inner;
    QByteArray innerPut;
    bool entered = false;
    // Simulates a read that spins a local event loop, in which other code on the same thread uses
    // the cache again. If that nested call waited for the outer load it would wait for ever, as
    // the outer load cannot go on until the loop ends.
    _metadataStore.readHook = [&] {
        // Runs once, and on the main thread only. The nested load reads through this hook too, so
        // without the flag it would open loop after loop; reads on other threads pass straight
        // through.
        if (entered || QThread::currentThread() != QCoreApplication::instance()->thread())
            return;
        entered = true;
        QEventLoop loop;
        // The zero timer fires once exec() is running, so both the load and the store happen while
        // the outer read is still on the stack.
        QTimer::singleShot(0, &loop, [&] {
            inner = cache->getEntryMapByContentKey(second);
            innerPut = cache->putEntryMap(entryMap({file("n", 2)}));
            loop.quit();
        });
        loop.exec();
    };
    const DirPtr loaded = Dir::deserialize(first, *cache);
    // The hook refers to locals of this test, while the store belongs to the fixture and outlives
    // them.
    _metadataStore.readHook = nullptr;

    ASSERT_TRUE(entered);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(*loaded == *tree());
    ASSERT_TRUE(inner);
    // The key is that of a top listing, whose single row names the root itself, hence "other" and
    // not its child "o".
    EXPECT_EQ(inner->keys(), QStringList{"other"});
    EXPECT_EQ(innerPut.size(), 64);
}

TEST_F(EntryMapCacheTest, ConcurrentLoadsAndStoresShareOneMapPerKey)
{
    const QByteArray key = tree()->serialize(_cache);
    const auto cache = freshCache();
    QList<QFuture<EntryMapPtr>> loads;
    for (int i = 0; i < 4; ++i)
        loads.append(QtConcurrent::run([&] { return cache->getEntryMapByContentKey(key); }));
    QList<QFuture<QByteArray>> stores;
    // Takes i by value because the loop moves on while the task runs. The sizes 1 and 2 make two
    // different listings, stored while the loads are under way.
    for (int i = 0; i < 2; ++i)
        stores.append(QtConcurrent::run([&, i] { return cache->putEntryMap(entryMap({file("s", quint64(i + 1))})); }));
    for (QFuture<QByteArray>& store : stores)
        EXPECT_EQ(store.result().size(), 64);
    const EntryMapPtr first = loads.first().result();
    ASSERT_TRUE(first);
    // All four loads must yield one pointer, whether a thread did the loading itself or met
    // another that was already loading the key.
    for (QFuture<EntryMapPtr>& load : loads)
        EXPECT_EQ(load.result(), first);
}

// Trees stored through the cache.

TEST_F(EntryMapCacheTest, EmptyRootRoundTrips)
{
    auto root = std::make_shared<Dir>("root", utc(100), QByteArray());
    const QByteArray key = root->serialize(_cache);
    EXPECT_EQ(key.size(), 64);
    // One for the root's empty listing and one for the top listing that names the root.
    EXPECT_EQ(_metadataStore.puts, 2);
    const DirPtr loaded = Dir::deserialize(key, *freshCache());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->name(), "root");
    EXPECT_EQ(loaded->modificationTime(), utc(100));
    EXPECT_EQ(loaded->filesize(), 0u);
    EXPECT_TRUE(loaded->entries().isEmpty());
}

TEST_F(EntryMapCacheTest, SerializingAgainWritesOnlyTheTopListing)
{
    const std::shared_ptr<Dir> root = tree();
    const QByteArray key = root->serialize(_cache);
    EXPECT_EQ(_metadataStore.puts, 5); // root, a, a/b, c and the top listing
    const long long keys = _metadataStore.keyCount();

    EXPECT_EQ(root->serialize(_cache), key);
    // The directories kept their map keys from the first run, so the second skips their listings.
    // The top listing is written again with the same content, which is why the number of keys
    // stays put.
    EXPECT_EQ(_metadataStore.puts, 6);
    EXPECT_EQ(_metadataStore.keyCount(), keys);

    const Listing top = Listing::deserialize(_metadata.get(key));
    // The root counts 7 entries: a, a/b, x, y, c, z and top. The top listing adds the root itself
    // and reaches 8.
    EXPECT_EQ(top.recursiveEntryCount(), (long long)root->recursiveEntryCount() + 1);
    ASSERT_EQ(top.entries().size(), 1);
    EXPECT_EQ(std::get<4>(top.entries().first()), root->entryMapKey());
    EXPECT_EQ(std::get<1>(top.entries().first()), 36);
}

TEST_F(EntryMapCacheTest, InsertionStoresOnlyTheListingsOnItsPath)
{
    const std::shared_ptr<Dir> root = tree();
    root->serialize(_cache);
    const QByteArray cKey = subdir(root, "/c")->entryMapKey();
    const QByteArray bKey = subdir(root, "/a/b")->entryMapKey();

    // Changing a copy makes it possible to check below that the insertion leaves the directories
    // of the first tree alone.
    const std::shared_ptr<Dir> changed = root->copyDir();
    ASSERT_TRUE(changed->insertEntry("/a/b/new", file("new", 2), utc(300)));
    const int puts = _metadataStore.puts;
    changed->serialize(_cache);
    EXPECT_EQ(_metadataStore.puts - puts, 4); // a/b, a, root and the top listing
    // c is not on the path of the insertion, so it keeps its key and its listing is not written
    // again.
    EXPECT_EQ(subdir(changed, "/c")->entryMapKey(), cKey);
    EXPECT_NE(subdir(changed, "/a/b")->entryMapKey(), bKey);
    EXPECT_EQ(subdir(root, "/a/b")->entryMapKey(), bKey);
}

TEST_F(EntryMapCacheTest, FreshCacheReloadsEqualTrees)
{
    const std::shared_ptr<Dir> root = tree();
    const QByteArray key = root->serialize(_cache);
    // The top row's key becomes the entryMapKey of the loaded root, so a loaded tree can be stored
    // again without rewriting its listings.
    EXPECT_EQ(Dir::deserialize(key, _cache)->entryMapKey(), root->entryMapKey());

    const DirPtr loaded = Dir::deserialize(key, *freshCache());
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(*loaded == *root);
    EXPECT_EQ(loaded->filesize(), 36u);
    EXPECT_EQ(loaded->recursiveEntryCount(), root->recursiveEntryCount());
    EXPECT_EQ(loaded->modelToBix(), root->modelToBix());
    const auto x = std::dynamic_pointer_cast<const File>(loaded->entryFromPath("/a/b/x"));
    ASSERT_TRUE(x);
    EXPECT_EQ(x->filesize(), 5u);
    EXPECT_EQ(x->contentKey(), file("x", 5)->contentKey());
}

TEST_F(EntryMapCacheTest, DeserializeWantsAOneRowTopListingOfADirectory)
{
    const std::shared_ptr<Dir> root = tree();
    root->serialize(_cache);
    {
        LogCapture capture;
        // This is the key of the root's own listing, which has three rows (a, c and top) and so
        // cannot be a top listing.
        EXPECT_FALSE(Dir::deserialize(root->entryMapKey(), _cache));
        EXPECT_TRUE(capture.contains(Severity::Error, "Top level listing should contain one entry."));
    }
    {
        const QByteArray oneFile = _cache.putEntryMap(entryMap({file("f", 1)}));
        LogCapture capture;
        // One row, but for a file. The listing itself is well formed, so the result is null and no
        // error is logged.
        EXPECT_FALSE(Dir::deserialize(oneFile, _cache));
        EXPECT_EQ(capture.count(Severity::Error), 0);
    }
}

TEST(DirModelToBix, IsTheSameForEveryInsertionOrder)
{
    const QList<QString> paths = {"/a/b/x", "/a/y", "/c/z", "/top", "/a/bb"};
    auto forward = std::make_shared<Dir>("root", utc(100), QByteArray());
    auto backward = std::make_shared<Dir>("root", utc(100), QByteArray());
    for (int i = 0; i < paths.size(); ++i) {
        const QString name = paths[i].section('/', -1);
        ASSERT_TRUE(forward->insertEntry(paths[i], file(name, quint64(i + 1)), utc(100)));
        // Walks the same list from its end. Sizes follow the index and not the turn, so /a/bb has
        // size 5 in both trees although it goes in last in one and first in the other.
        const int j = paths.size() - 1 - i;
        ASSERT_TRUE(backward->insertEntry(paths[j], file(paths[j].section('/', -1), quint64(j + 1)), utc(100)));
    }
    EXPECT_EQ(forward->modelToBix(), backward->modelToBix());

    const Archived::Dir record = modelObjectify(*forward);
    EXPECT_EQ(record.name(), "root");
    EXPECT_EQ(record.entries().size(), 3);
}

TEST(DirModelToBix, EmptyRootIsTheArchivedDirRecord)
{
    // Has a map key but no entries. The record compared with below is built without any key, so
    // the key must not show in the bytes.
    const Dir root("root", utc(100), QByteArray(64, 'k'));
    EXPECT_EQ(root.modelToBix(), ModelToBix::convert(Archived::Dir("root", utc(100), {}, {}), true));
    EXPECT_EQ(root.modelToBix().left(16), Archived::Dir::TypeIdentifier);
}

} // namespace

} // namespace EntryMapCacheTestLocal
