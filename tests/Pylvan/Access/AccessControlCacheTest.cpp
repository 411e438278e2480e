/*
 * Tests that AccessControlCache loads a list once per key, shares the result, and keeps no
 * failures. The fixture stores one list in a project's metadata domain, then builds caches whose
 * reads pass through a counting reader. Comparing the counter before and after a request shows
 * whether the cache went back to the store. The last test closes the store to separate lists
 * already held from those that still need a read.
 */
#include "Pylvan/Access/AccessControlCache.h"

#include "Pylvan/Project/ProjectStoreFixture.h"
#include "Support/Thrown.h"
#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Serialization/EncryptedContentAddressed/ReaderInterface.h"

#include <QtConcurrent>

#include <gtest/gtest.h>

#include <atomic>

namespace AccessControlCacheTestLocal {

namespace {

using TestSupport::thrownMessage;

// Reads through a real store reader and counts the value reads.
class CountingReader : public EncryptedContentAddressed::ReaderInterface {
public:
    // Takes ownership of the wrapped reader but only refers to the counter, which must outlive
    // every cache built on it.
    CountingReader(std::unique_ptr<EncryptedContentAddressed::ReaderInterface> reader, std::atomic<int>& gets)
        : _reader(std::move(reader)), _gets(gets)
    {
    }
    bool has(const QByteArray& key) const override { return _reader->has(key); }
    bool contains(const QByteArray& key) const override { return _reader->contains(key); }
    QByteArray get(const QByteArray& key) const override
    {
        // Only value reads count; has, contains and keyCount pass through without touching the
        // counter.
        ++_gets;
        return _reader->get(key);
    }
    long long keyCount() const override { return _reader->keyCount(); }

private:
    std::unique_ptr<EncryptedContentAddressed::ReaderInterface> _reader;
    std::atomic<int>& _gets;
};

// A project whose uuid is its list's, with the list stored in its metadata
// domain.
class AccessControlCacheTest : public ProjectStoreFixture::ProjectStoreTest {
protected:
    AccessControl _acl{PrivateKey::random()};
    std::shared_ptr<ProjectStore> _store;
    QByteArray _key;
    // Atomic because the concurrent test may reach the reader from several pool threads.
    std::atomic<int> _gets{0};

    void SetUp() override
    {
        ProjectStoreTest::SetUp();
        // Set before the project is made, so that the project and the caches from countingCache
        // carry the uuid of the stored list.
        _uuid = _acl.uuid();
        makeProject();
        _store = open();
        _key = store(_acl);
        ASSERT_EQ(_key.size(), 64);
    }

    QByteArray store(const AccessControl& acl) { return acl.streamToEcas(_store->metadata().object().writer()); }

    // Each call gives a new, empty cache, but all of them add to the same _gets.
    AccessControlCache countingCache()
    {
        return AccessControlCache(
            _uuid, Merkle::Reader(std::make_shared<CountingReader>(_store->metadata().plaintext()->reader(), _gets)));
    }
};

TEST_F(AccessControlCacheTest, OneKeyIsReadOnceAndShared)
{
    AccessControlCache cache = countingCache();
    const std::shared_ptr<const AccessControl> first = cache.get(_key);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, _acl);
    // The exact number is left open, since loading one list may take more than one value read;
    // later checks compare against this baseline.
    const int reads = _gets;
    EXPECT_GT(reads, 0);
    // Compares the pointers, so an equal but separately loaded list would fail.
    EXPECT_EQ(cache.get(_key), first);
    EXPECT_EQ(_gets, reads);

    // The project store's own cache works over the same domain.
    EXPECT_EQ(*_store->accessControlCache().get(_key), _acl);
    EXPECT_EQ(_store->accessControlCache().get(_key), _store->accessControlCache().get(_key));
}

TEST_F(AccessControlCacheTest, ConcurrentRequestsForOneKeyReadOnce)
{
    AccessControlCache cache = countingCache();
    QList<QFuture<std::shared_ptr<const AccessControl>>> futures;
    // The tasks capture the cache by reference; the loop below waits for every result before the
    // cache goes out of scope.
    for (int i = 0; i < 8; ++i)
        futures.append(QtConcurrent::run([&] { return cache.get(_key); }));
    std::shared_ptr<const AccessControl> first = futures.first().result();
    for (auto& future : futures)
        EXPECT_EQ(future.result(), first);
    // Taken once all eight requests have finished, so no read can still be under way.
    const int reads = _gets;
    cache.get(_key);
    EXPECT_EQ(_gets, reads);
    AccessControlCache single = countingCache();
    // Counts one uncontended load from zero. If it equals the total of the eight requests, they
    // caused a single load between them.
    _gets = 0;
    single.get(_key);
    EXPECT_EQ(_gets, reads);
}

TEST_F(AccessControlCacheTest, FailedKeysAreNotCached)
{
    AccessControlCache cache = countingCache();

    // Unknown: stored afterwards, it is found.
    const AccessControl later{PrivateKey::random()};
    // Reads through the project's own reader, so its lookups leave _gets unchanged.
    AccessControlCache laterCache(later.uuid(), _store->metadata().merkle().reader());
    const QByteArray laterKey = later.streamToEcas(Object::Store(Merkle::Store(*_store->metadata().plaintext())).writer());
    ASSERT_EQ(laterKey.size(), 64);
    // Has the 64-byte length of a real key, so the lookup fails because nothing is stored under
    // it.
    const QByteArray unknown(64, 'u');
    EXPECT_THROW(cache.get(unknown), NotFoundException);
    EXPECT_EQ(thrownMessage([&] { cache.get(unknown); }), "Project acl not found in meta store.");

    // Another project's list: refused every time, read every time.
    EXPECT_EQ(thrownMessage([&] { cache.get(laterKey); }), "Acl uuid mismatch.");
    const int reads = _gets;
    EXPECT_EQ(thrownMessage([&] { cache.get(laterKey); }), "Acl uuid mismatch.");
    // A remembered refusal would give the same message without a read; the higher count shows the
    // list was loaded again.
    EXPECT_GT(_gets, reads);
    // ...while the cache of that project takes it.
    EXPECT_EQ(*laterCache.get(laterKey), later);

    // Bytes that are no list.
    const QByteArray garbage = _store->metadata().merkle().put("no list at all", StreamChunker(4096, 32768, 1));
    // The bytes are stored under a valid key, so the read succeeds and the failure comes from
    // parsing, with a message distinct from the one for an unknown key.
    EXPECT_EQ(thrownMessage([&] { cache.get(garbage); }), "Failed to deserialize acl.");
}

TEST_F(AccessControlCacheTest, CachedListsOutliveClosedStores)
{
    const std::shared_ptr<const AccessControl> cached = _store->accessControlCache().get(_key);
    // Stored but not requested before the close, so the cache holds nothing for it. Its uuid
    // differs too, yet the read fails before that could matter.
    const QByteArray other = store(AccessControl(PrivateKey::random()));
    ASSERT_EQ(other.size(), 64);
    _store->close();
    EXPECT_EQ(_store->accessControlCache().get(_key), cached);
    // A list not yet read is not "missing": the closed store says so.
    EXPECT_EQ(thrownMessage([&] { _store->accessControlCache().get(other); }),
              "OptionalAsyncStore has no child store");
    // Asks the metadata store directly, confirming that it is closed and that the hit above came
    // from memory.
    EXPECT_EQ(TestSupport::failureOf(_store->metadata().ciphertext().keyCount()),
              "OptionalAsyncStore has no child store");
}

} // namespace

} // namespace AccessControlCacheTestLocal
