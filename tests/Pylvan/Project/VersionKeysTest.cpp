/*
 * Checks which storage keys are reported for the files of a version and which keys a cleanup
 * keeps. The fixture stores seeded bytes as files, builds trees and versions from them, and reads
 * each file's chunk keys straight from the content store, so the expected sets do not come from
 * the iterators under test. Pages are requested until an empty one marks the end, and the cleanup
 * iterators start over after a reset. The last tests hand a cleanup iterator to the store's
 * cleaner, which removes the chunks that the iterator does not name.
 */
#include "Pylvan/Project/KeysCleanupIterator.h"
#include "Pylvan/Project/ProjectVersionKeysIterator.h"
#include "Pylvan/Project/ProjectVersionKeysList.h"
#include "Pylvan/Project/VersionCleanupIterator.h"

#include "Pylvan/Project/MergeMulti.h"
#include "ProjectVersionFixture.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Serialization/MerkleTree/MerkleTree.h"

#include <gtest/gtest.h>

#include <random>

namespace VersionKeysTestLocal {

namespace {

using ProjectStoreFixture::at;
using ProjectStoreFixture::ProjectVersionTest;
using TestSupport::LogCapture;
using TestSupport::thrownMessage;

// The generator is seeded, so equal arguments give equal bytes on every run. Different seeds keep
// the files of a test from sharing chunks, which lets the tests add up key sets and tell one
// file's chunks from another's.
QByteArray pattern(int size, quint32 seed)
{
    // The buffer may start uninitialized because the loop below overwrites each byte.
    QByteArray bytes(size, Qt::Uninitialized);
    std::mt19937 random(seed);
    for (char& byte : bytes)
        byte = char(random());
    return bytes;
}

class VersionKeysTest : public ProjectVersionTest {
protected:
    // Stores the bytes as a file's content; the file's entry.
    std::shared_ptr<File> content(const QString& name, const QByteArray& bytes)
    {
        // Empty content is not stored at all: the file gets an empty key, and chunkKeys() answers
        // that key with an empty set.
        const QByteArray key =
            bytes.isEmpty() ? QByteArray() : _store->content(true).merkle().put(bytes, StreamChunker(4096, 32768, 1));
        return std::make_shared<File>(name, at("09:00:00.000"), quint64(bytes.size()), key);
    }

    // Builds a tree with the files directly under the root. With a starting tree it works on a
    // copy, so the version that owns that tree keeps its own entries.
    DirPtr treeOf(const QList<std::shared_ptr<File>>& files, const DirPtr& from = nullptr)
    {
        std::shared_ptr<Dir> root = from ? from->copyDir() : Dir::create("root", at("09:00:00.000"), nullptr, {});
        for (const std::shared_ptr<File>& file : files) {
            const QString path = "/" + file->name();
            // An update is tried first and succeeds for a path that is already there. Only when it
            // returns false does the insertion run, so one call serves both for replaced and for
            // new files.
            EXPECT_TRUE(root->updateEntry(path, file, at("09:00:00.000")) ||
                        root->insertEntry(path, file, at("09:00:00.000")));
        }
        return root;
    }

    // Every storage key of the file's tree, read independently.
    Set<QByteArray> chunkKeys(const File& file)
    {
        // An empty file has no tree to iterate, so the reader is not asked for an empty key.
        if (file.contentKey().isEmpty())
            return {};
        return _store->content(false).merkle().reader().iterator(file.contentKey()).allKeys();
    }

    // Reads the iterator to its end and leaves it exhausted. The pages are united in a set, so a
    // key given twice would not show here; what is checked is that no page exceeds the limit and
    // that the end stays the end when asked again.
    static Set<QByteArray> drain(ProjectVersionKeysIterator& iterator, unsigned int page)
    {
        Set<QByteArray> all;
        for (Set<QByteArray> keys = iterator.nextKeys(page); !keys.isEmpty(); keys = iterator.nextKeys(page)) {
            EXPECT_LE(keys.size(), int(page));
            all.unite(keys);
        }
        EXPECT_TRUE(iterator.nextKeys(page).isEmpty());
        return all;
    }

    // The storage keys of a tree in the order the iterator gives them: a meta
    // chunk (one shorter than the content below it), then its children's
    // subtrees, last child first.
    QList<QByteArray> descent(const QByteArray& key, quint64 size)
    {
        // The first 32 bytes of a key are its storage key. The whole key is still needed further
        // down to decrypt the chunk.
        QList<QByteArray> order{key.left(32)};
        const QByteArray stored = synchronize<QByteArray>(_store->content(false).ciphertext().get(key.left(32)), false);
        // Tells a leaf from a meta chunk by length, with 32 bytes taken off the stored size. For a
        // file of 100 bytes, 132 stored bytes give 100 >= 100, a leaf. A meta chunk only lists its
        // children, so it is shorter than the content it stands for and the descent goes on. A
        // chunk that is not in the store is listed but not descended into.
        if (stored.isEmpty() || quint64(stored.size() - 32) >= size)
            return order;
        const QList<MerkleTree::ChunkMetadata> children =
            MerkleTree::extractMetadata(_store->content(false).plaintext()->encoder().decrypt(key, stored));
        // The recursion appends the whole subtree of a child before moving to the sibling in front
        // of it, so the order is depth first and not level by level.
        for (int i = children.size() - 1; i >= 0; --i)
            order += descent(children.at(i).hash, children.at(i).contentSize);
        return order;
    }
};

TEST_F(VersionKeysTest, AFirstVersionYieldsEveryChunkOfItsFilesAndAnUnchangedTreeNone)
{
    const auto big = content("big", pattern(300000, 1));
    const auto small = content("small", pattern(100, 2));
    const auto empty = content("empty", {});
    const ProjectVersionPtr first = storeVersion({}, treeOf({big, small, empty}));
    const Set<QByteArray> expected = chunkKeys(*big) + chunkKeys(*small);
    // More than three chunks make sure that the pages of 3 below cannot deliver the big file in a
    // single call.
    EXPECT_GT(chunkKeys(*big).size(), 3);
    EXPECT_EQ(chunkKeys(*small).size(), 1);
    ProjectVersionKeysIterator iterator(*_store, first);
    // A page size of 0 is refused with an exception. The iterator remains usable, as the same
    // object is drained right after.
    EXPECT_EQ(thrownMessage([&] { iterator.nextKeys(0); }), "Maximum needs to be at least 1 or higher.");
    // The empty file contributes no key, so the keys of the other two files are the complete
    // result.
    EXPECT_EQ(drain(iterator, 3), expected);

    // The same tree again adds nothing; a new file adds its own chunks only.
    const ProjectVersionPtr same = storeVersion({first}, first->root(), at("10:00:01.000"));
    ProjectVersionKeysIterator none(*_store, same);
    EXPECT_TRUE(none.nextKeys(10).isEmpty());
    const auto added = content("added", pattern(50000, 3));
    // The parent is the first version, whose three files are carried over by the copied tree. They
    // must not appear again in the delta.
    const ProjectVersionPtr edit = storeVersion({first}, treeOf({added}, first->root()), at("10:00:02.000"));
    ProjectVersionKeysIterator delta(*_store, edit);
    EXPECT_EQ(drain(delta, 1000), chunkKeys(*added));
}

TEST_F(VersionKeysTest, AMetaChunksChildrenComeLastFirst)
{
    const auto big = content("big", pattern(200000, 4));
    const ProjectVersionPtr version = storeVersion({}, treeOf({big}));
    const QList<QByteArray> expected = descent(big->contentKey(), big->filesize());
    // With more than three keys there is a meta chunk and at least three chunks below it, enough
    // for a wrong order of the children to show.
    ASSERT_GT(expected.size(), 3);
    ProjectVersionKeysIterator iterator(*_store, version);
    QList<QByteArray> order;
    // A page is a set and has no order of its own. With pages of one key the sequence of calls is
    // the order of the iterator.
    for (Set<QByteArray> keys = iterator.nextKeys(1); !keys.isEmpty(); keys = iterator.nextKeys(1))
        order.append(*keys.begin());
    EXPECT_EQ(order, expected);
}

TEST_F(VersionKeysTest, KeysListsPageFromTheTreesOrFromTheKeysFile)
{
    const auto file = content("file", pattern(100000, 5));
    const ProjectVersionPtr version = storeVersion({}, treeOf({file}));
    {
        ProjectVersionKeysList list(version->versionId());
        EXPECT_EQ(list.versionId(), version->versionId());
        Set<QByteArray> all;
        // The list is created from the version id alone and gets the store with each call. It
        // remembers its position between the calls, otherwise this loop would not end.
        for (Set<QByteArray> page = list.nextKeys(*_store, 2); !page.isEmpty(); page = list.nextKeys(*_store, 2))
            all.unite(page);
        EXPECT_EQ(all, chunkKeys(*file));
    }
    {
        ProjectVersionKeysList unknown(QByteArray(64, 'u'));
        // The second pass shows that a failed load is tried and reported again. Each pass has its
        // own capture, so the count of one error is per call.
        for (int call = 0; call < 2; ++call) {
            LogCapture capture;
            EXPECT_TRUE(unknown.nextKeys(*_store, 10).isEmpty());
            EXPECT_EQ(capture.count(Severity::Error), 1);
            EXPECT_TRUE(capture.contains(Severity::Error, "Could not load version for iteration"));
        }
    }

    // Without the content key: the keys file, 2500 keys in pages of 1024.
    Set<QByteArray> written;
    // The padding with dots gives distinct keys of 32 bytes, for example "12" followed by 30 dots.
    // They belong to no chunk of the version, so reading them back proves that the keys file was
    // the source and not the tree.
    for (int i = 0; i < 2500; ++i)
        written.insert(QByteArray::number(i).leftJustified(32, '.'));
    {
        // The block destroys the keys file object before the store it came from is released below.
        const std::unique_ptr<KeysFile> keysFile = _store->keysFileForVersion(version->versionId());
        ASSERT_TRUE(keysFile && keysFile->writeKeys(written) && keysFile->commit());
    }
    // The store is closed before the key is removed from the settings and opened again afterwards,
    // so the new store starts without the content key.
    _store.reset();
    ASSERT_TRUE(_settings->remove("contentPrivateKey"));
    _store = open();
    ProjectVersionKeysList fromFile(version->versionId());
    QList<int> sizes;
    Set<QByteArray> read;
    for (int call = 0; call < 4; ++call) {
        const Set<QByteArray> page = fromFile.nextKeys(*_store, 1024);
        sizes.append(page.size());
        read.unite(page);
    }
    // 1024 + 1024 + 452 = 2500, and the fourth call gives the empty page that ends the list.
    EXPECT_EQ(sizes, (QList<int>{1024, 1024, 452, 0}));
    EXPECT_EQ(read, written);

    ProjectVersionKeysList missing(QByteArray(64, 'm'));
    LogCapture capture;
    // Without the content key a missing keys file throws, while the unknown version above only
    // logged an error and gave an empty page.
    EXPECT_EQ(thrownMessage([&] { missing.nextKeys(*_store, 10); }), "Keys list file not found for this version.");
    EXPECT_TRUE(capture.contains(Severity::Error, "Keys list file not found for this version."));
}

TEST_F(VersionKeysTest, VersionCleanupSkipsVersionsWithoutKeys)
{
    // Without versions there is nothing to load: the first page is already empty, and a reset does
    // not change that.
    VersionCleanupIterator nothing(*_store, {});
    EXPECT_TRUE(nothing.nextKeys(10).isEmpty());
    nothing.reset();
    EXPECT_TRUE(nothing.nextKeys(10).isEmpty());

    const auto a = content("a", pattern(60000, 6));
    const auto b = content("b", pattern(60000, 7));
    const ProjectVersionPtr first = storeVersion({}, treeOf({a}));
    // This version has the tree of its parent and so no keys of its own. It stands in the middle
    // of the list, where an empty result must not be taken for the end of the whole iteration.
    const ProjectVersionPtr same = storeVersion({first}, first->root(), at("10:00:01.000"));
    const ProjectVersionPtr second = storeVersion({same}, treeOf({b}, first->root()), at("10:00:02.000"));
    VersionCleanupIterator iterator(*_store, {first, same, second});
    const auto drainAll = [&] {
        Set<QByteArray> all;
        for (List<QByteArray> page = iterator.nextKeys(4); !page.isEmpty(); page = iterator.nextKeys(4))
            all.unite(Set<QByteArray>(QSet<QByteArray>(page.begin(), page.end())));
        return all;
    };
    EXPECT_EQ(drainAll(), chunkKeys(*a) + chunkKeys(*b));
    EXPECT_TRUE(iterator.nextKeys(4).isEmpty());
    // After the end only a reset brings the keys back, and then from the first version on.
    iterator.reset();
    EXPECT_EQ(drainAll(), chunkKeys(*a) + chunkKeys(*b));
}

TEST_F(VersionKeysTest, KeysCleanupNeedsPersistentPeersWithHeads)
{
    const ProjectVersionPtr root = storeVersion({}, treeOf({}));
    const PrivateKey peer = PrivateKey::random();
    EXPECT_EQ(thrownMessage([&] { KeysCleanupIterator(*_store, {}, {}, {root}); }),
              "No persistent peers present, aborting cleanup.");
    EXPECT_EQ(thrownMessage([&] {
                  // The only head belongs to a freshly made random key, not to the peer, so the
                  // peer counts as having no head although the set of heads is not empty.
                  KeysCleanupIterator(*_store, {PeerKey(peer.publicKey())},
                                      {DeviceHead::construct(PrivateKey::random(), {root->versionId()})}, {root});
              }),
              "Persistent peers have no head, aborting cleanup.");
}

TEST_F(VersionKeysTest, KeysCleanupKeepsLocalFilesAboveThePeersHeadAndOfflineFiles)
{
    const PrivateKey peer = PrivateKey::random();
    const auto old = content("old", pattern(40000, 8));
    const auto offline = content("offline", pattern(40000, 9));
    const auto shared = content("shared", pattern(40000, 10));
    // The twin has another name but the same content key as the shared file, so both point to one
    // tree in the store.
    auto twin = std::make_shared<File>("twin", at("09:00:00.000"), shared->filesize(), shared->contentKey());
    const ProjectVersionPtr first = storeVersion({}, treeOf({old, offline}));
    ASSERT_TRUE(_store->setAvailableOfflinePaths({"/offline"}));

    // One version for the peer and for this device: only offline files.
    {
        LogCapture capture;
        KeysCleanupIterator iterator(*_store, {PeerKey(peer.publicKey())},
                                     {DeviceHead::construct(peer, {first->versionId()})}, {first});
        EXPECT_TRUE(capture.contains(Severity::Info, "persistentPeer == localhead"));
        // The peer already has this version, so the old file may go from this device. The offline
        // file stays because its path was marked above.
        EXPECT_EQ(iterator.keys(), QList<QByteArray>{offline->contentKey()});
    }

    // The peer is behind: this device keeps the files of its head (all of
    // them, not only those added since), each tree once.
    const ProjectVersionPtr second = storeVersion({first}, treeOf({shared, twin}, first->root()), at("10:00:01.000"));
    KeysCleanupIterator iterator(*_store, {PeerKey(peer.publicKey())},
                                 {DeviceHead::construct(peer, {first->versionId()})}, {second});
    QList<QByteArray> expectedKeys{old->contentKey(), offline->contentKey(), shared->contentKey()};
    // The comparison is between lists, so it also requires that the iterator hands out its content
    // keys in ascending order.
    std::sort(expectedKeys.begin(), expectedKeys.end());
    EXPECT_EQ(iterator.keys(), expectedKeys);
    QList<QByteArray> yielded;
    for (List<QByteArray> page = iterator.nextKeys(5); !page.isEmpty(); page = iterator.nextKeys(5))
        yielded += page;
    const Set<QByteArray> chunks = chunkKeys(*old) + chunkKeys(*offline) + chunkKeys(*shared);
    EXPECT_EQ(Set<QByteArray>(QSet<QByteArray>(yielded.begin(), yielded.end())), chunks);
    // The set comparison before this would hide repeated keys. Equal sizes show that the tree
    // shared by two files was given only once.
    EXPECT_EQ(yielded.size(), chunks.size());
}

TEST_F(VersionKeysTest, AChunkGoneDuringTheCleanupFailsItWithoutHarm)
{
    const PrivateKey peer = PrivateKey::random();
    const auto file = content("file", pattern(40000, 11));
    const ProjectVersionPtr first = storeVersion({}, treeOf({}));
    const ProjectVersionPtr second = storeVersion({first}, treeOf({file}), at("10:00:01.000"));
    auto iterator = std::make_shared<KeysCleanupIterator>(*_store, Set<PeerKey>{PeerKey(peer.publicKey())},
                                                          Set<DeviceHead>{DeviceHead::construct(peer, {first->versionId()})},
                                                          Set<ProjectVersionPtr>{second});
    // The iterator has taken up the content key of the file by now, before the chunks disappear.
    ASSERT_EQ(iterator->keys().size(), 1);
    // Everything removed behind the iterator's back.
    struct KeepNothing : AsyncStore::IteratorInterface {
        List<QByteArray> nextKeys(int) override { return {}; }
        void reset() override {}
    };
    ContentAddressed::Store content = _store->content(false).ciphertext();
    ASSERT_TRUE(content.cleaner().clean(std::make_shared<KeepNothing>()));
    // The iterator still has the content key but can no longer read the tree under it. The cleaner
    // must report this as a failure and not treat the shortened list as complete.
    EXPECT_FALSE(content.cleaner().clean(iterator));
}

// Random histories with merges: whatever the peer has, nothing a head of this
// device reaches is ever left out of what the cleanup keeps, and after the
// cleanup every file of the head reads back whole.
TEST_F(VersionKeysTest, NothingAHeadReachesIsEverCleanedAway)
{
    const PrivateKey peer = PrivateKey::random();
    for (unsigned seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        QList<ProjectVersionPtr> history{storeVersion({}, treeOf({}), at("09:00:00.000").addSecs(seed * 1000))};
        // Maps each content key to the bytes stored under it, for the comparison after the
        // cleanup.
        QHash<QByteArray, QByteArray> contents;
        qint64 second = seed * 1000;
        ProjectVersionPtr branch = history.first();
        ProjectVersionPtr head = history.first();
        for (int step = 0; step < 8; ++step) {
            // Eight steps share four names, so files are replaced as well as added, and both sides
            // of a merge can touch the same file.
            const QString name = QString("f%1").arg(random() % 4);
            // The size runs from 1 to 60000, so no file is empty and each one has chunks to check.
            const QByteArray bytes = pattern(int(random() % 60000) + 1, random());
            const auto file = content(name, bytes);
            contents.insert(file->contentKey(), bytes);
            // A reference, so the assignment below moves whichever of the two lines was drawn.
            ProjectVersionPtr& tip = random() % 2 ? branch : head;
            tip = storeVersion({tip}, treeOf({file}, tip->root()), at("10:00:00.000").addSecs(++second));
            history.append(tip);
            if (branch != head && random() % 3 == 0) {
                head = _store->getVersionById(MergeMulti::merge({head, branch}, *_store).id());
                // Both lines go on from the merge, and they count as diverged again only after the
                // next version on either of them.
                branch = head;
                history.append(head);
            }
        }
        // A line still open after the last step is merged in, so its versions are reached from the
        // head too.
        if (branch != head) {
            head = _store->getVersionById(MergeMulti::merge({head, branch}, *_store).id());
            history.append(head);
        }
        ASSERT_TRUE(_store->metadata().commit());
        const ProjectVersionPtr peerHead = history.at(int(random() % history.size()));
        auto iterator = std::make_shared<KeysCleanupIterator>(
            *_store, Set<PeerKey>{PeerKey(peer.publicKey())},
            Set<DeviceHead>{DeviceHead::construct(peer, {peerHead->versionId()})}, Set<ProjectVersionPtr>{head});
        Set<QByteArray> kept;
        for (List<QByteArray> page = iterator->nextKeys(64); !page.isEmpty(); page = iterator->nextKeys(64))
            kept.unite(Set<QByteArray>(QSet<QByteArray>(page.begin(), page.end())));
        QList<std::shared_ptr<const File>> files;
        // Held in a std::function so that the lambda can call itself for subdirectories.
        std::function<void(const Dir&)> walk = [&](const Dir& dir) {
            for (const EntryPtr& entry : dir.entries()) {
                if (entry->isFile())
                    files.append(std::static_pointer_cast<const File>(entry));
                else
                    walk(static_cast<const Dir&>(*entry));
            }
        };
        walk(*head->root());
        for (const std::shared_ptr<const File>& file : files) {
            for (const QByteArray& key : chunkKeys(*file))
                EXPECT_TRUE(kept.contains(key)) << file->name().toStdString();
        }
        // The loop above has read the iterator to its end. It is set back so that the cleaner gets
        // the keys to keep from the start.
        iterator->reset();
        ASSERT_TRUE(_store->content(false).ciphertext().cleaner().clean(iterator));
        for (const std::shared_ptr<const File>& file : files)
            EXPECT_EQ(_store->content(false).merkle().reader().get(file->contentKey()), contents.value(file->contentKey()));
    }
}

} // namespace

} // namespace VersionKeysTestLocal
