/*
 * Checks how concurrent versions of a project are merged into one, and that devices working apart
 * arrive at the same result. Most tests edit copies of a common base tree, store them as sibling
 * versions, merge these and look at the returned record, the merged tree or the log. Received
 * merges go the other way: a stored merge version is judged by rebuilding it from its parents. Two
 * tests walk long synthetic graphs held in memory, where no content can be decrypted, and the last
 * one drives three stores through seeded random edits, syncs and merges.
 */
#include "Pylvan/Project/MergeMulti.h"

#include "MemoryVersionSource.h"
#include "ProjectVersionFixture.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include <gtest/gtest.h>

#include <random>

namespace MergeMultiTestLocal {

namespace {

using ProjectStoreFixture::at;
using ProjectStoreFixture::ProjectVersionTest;
using ProjectStoreFixture::syncMetadata;
using TestSupport::LogCapture;
using TestSupport::MemoryVersionSource;
using TestSupport::thrownMessage;

// File times are small offsets from one fixed moment, so ms(2) is 09:00:00.002. Equal numbers give
// equal times, which lets a test set up a tie on purpose.
QDateTime ms(qint64 msecs)
{
    return at("09:00:00.000").addMSecs(msecs);
}

// A directory tree to edit: files and directories by path.
class Tree {
public:
    // Works on a copy, so that edits made here do not reach the version whose root is passed in.
    explicit Tree(const DirPtr& from) : _root(from->copyDir()) {}
    Tree() : _root(Dir::create("root", ms(0), nullptr, QByteArray())) {}

    // Creates or replaces a file. The update is tried first and the insert runs only if it fails,
    // so the same call serves a new path and an existing one. The content key is one character
    // repeated 64 times, which makes keys easy to order: 'c' is greater than 'b'.
    Tree& file(const QString& path, quint64 size, qint64 time, char key = 'k')
    {
        const auto entry = std::make_shared<File>(path.section('/', -1), ms(time), size, QByteArray(64, key));
        EXPECT_TRUE(_root->updateEntry(path, entry, ms(time)) || _root->insertEntry(path, entry, ms(time)));
        return *this;
    }
    Tree& dir(const QString& path, qint64 time)
    {
        // The result is ignored on purpose: whatever was at the path has to go before the insert,
        // and having nothing there is fine too.
        _root->deleteEntry(path, ms(time));
        EXPECT_TRUE(_root->insertEntry(path, Dir::create(path.section('/', -1), ms(time), nullptr, QByteArray()),
                                       ms(time)));
        return *this;
    }
    Tree& remove(const QString& path, qint64 time)
    {
        // Unlike dir(), removal must find something. A mistyped path would otherwise turn a
        // deletion test into one without a deletion.
        EXPECT_TRUE(_root->deleteEntry(path, ms(time)));
        return *this;
    }
    // Hands out the tree's own root, not a copy. Further edits through this Tree would show in the
    // pointer already given away.
    operator DirPtr() const { return _root; }

private:
    std::shared_ptr<Dir> _root;
};

// Counts the stored metadata keys, committing first because the count is read from the ciphertext.
// Comparing the numbers before and after a call shows whether the call stored anything.
long long metadataKeys(ProjectStore& store)
{
    EXPECT_TRUE(store.metadata().commit());
    return store.metadata().ciphertext().reader().keys().size();
}

class MergeMultiTest : public ProjectVersionTest {
protected:
    ProjectVersionPtr _base;

    void SetUp() override
    {
        ProjectVersionTest::SetUp();
        // The expected values in the tests build on this tree: /f has 10 bytes, time 1 and the
        // default key 'k', and /d holds one file, /d/x.
        _base = storeVersion({}, Tree().file("/f", 10, 1).dir("/d", 1).file("/d/x", 5, 1), at("09:00:00.000"));
    }

    // Stores a tree as a direct child of _base. Two calls therefore give concurrent siblings whose
    // common ancestor is _base, which is the situation a merge needs.
    ProjectVersionPtr edit(const DirPtr& root, const QString& signedAt = "10:00:00.000", const QString& name = "Project",
                           const QString& description = "")
    {
        return storeVersion({_base}, root, at(signedAt), name, description);
    }

    // Turns a merge result into a version by looking its id up in the store, so it works only for
    // records that the merge has left there.
    ProjectVersionPtr load(const ProjectVersionObject& object) { return _store->getVersionById(object.id()); }
};

TEST_F(MergeMultiTest, DevicesBuildTheSameMergeByteForByte)
{
    const ProjectVersionPtr a = edit(Tree(_base->root()).file("/a.txt", 1, 2), "10:00:00.000", "Project A");
    const ProjectVersionPtr b = edit(Tree(_base->root()).file("/b.txt", 1, 3), "10:00:01.000");
    const ProjectVersionObject here = MergeMulti::merge({a, b}, *_store);

    const std::shared_ptr<ProjectStore> other = openDevice("other");
    syncMetadata(*_store, *other);
    // The second device looks both heads up in its own store by id, so its merge is built from
    // what was synced and not from the first device's objects.
    const ProjectVersionObject there =
        MergeMulti::merge({other->getVersionById(a->versionId()), other->getVersionById(b->versionId())}, *other);
    EXPECT_EQ(there, here);
    EXPECT_EQ(there.infoHash(), here.infoHash());
    EXPECT_EQ(there.id(), here.id());
    EXPECT_EQ(here.parentIds(), (Set<QByteArray>{a->versionId(), b->versionId()}));
    // A signature depends on a key and a time, which differ from device to device. Leaving it out
    // is what allows the records to be equal.
    EXPECT_TRUE(here.signature().isEmpty());

    const ProjectVersionPtr merged = load(here);
    EXPECT_EQ(merged->name(), QString("Project A"));
    EXPECT_TRUE(merged->root()->entryFromPath("/a.txt") && merged->root()->entryFromPath("/b.txt"));
    EXPECT_TRUE(merged->isValid());
    // With no signature to take a time from, the merge is dated one millisecond after its latest
    // parent: 10:00:01.000 gives 10:00:01.001.
    EXPECT_EQ(merged->timestamp(), at("10:00:01.001"));

    // An ancestor among the heads: the newer head itself, nothing stored.
    const long long keys = metadataKeys(*_store);
    EXPECT_EQ(MergeMulti::merge({_base, a}, *_store), a->projectVersionObject());
    EXPECT_EQ(metadataKeys(*_store), keys);
    EXPECT_EQ(thrownMessage([&] { MergeMulti::merge({a}, *_store); }), "MergeMulti needs at least two heads to merge.");
}

TEST_F(MergeMultiTest, EntriesResolveByFixedRules)
{
    // Both functions edit their own copy of the base tree, and path is where the merged tree is
    // then inspected. For an absent entry the time and key are not looked at, and for a directory
    // the key is not.
    struct Case {
        const char* what;
        std::function<void(Tree&)> first;
        std::function<void(Tree&)> second;
        QString path;
        // Expected: absent (size -1), or a file's size, time and key, or a directory (size -2).
        qint64 size;
        qint64 time;
        char key;
    };
    // The cases pin down the order of the rules as well as the rules. In "larger size", 30 bytes
    // at time 2 win over 20 bytes at time 9, so size counts before time. The key decides only when
    // size and time are equal, and a directory wins even over a larger and later file.
    const QList<Case> cases{
        {"unchanged", [](Tree& t) { t.file("/g", 1, 5); }, [](Tree& t) { t.file("/h", 1, 5); }, "/f", 10, 1, 'k'},
        {"only one changed", [](Tree& t) { t.file("/f", 3, 5, 'a'); }, [](Tree&) {}, "/f", 3, 5, 'a'},
        {"deleted and untouched", [](Tree& t) { t.remove("/f", 5); }, [](Tree& t) { t.file("/h", 1, 5); }, "/f", -1, 0, 0},
        {"modification beats deletion", [](Tree& t) { t.remove("/f", 5); }, [](Tree& t) { t.file("/f", 2, 4, 'b'); },
         "/f", 2, 4, 'b'},
        {"larger size", [](Tree& t) { t.file("/f", 30, 2, 'a'); }, [](Tree& t) { t.file("/f", 20, 9, 'b'); }, "/f", 30,
         2, 'a'},
        {"later time", [](Tree& t) { t.file("/f", 20, 2, 'a'); }, [](Tree& t) { t.file("/f", 20, 9, 'b'); }, "/f", 20,
         9, 'b'},
        {"greater key", [](Tree& t) { t.file("/f", 20, 9, 'c'); }, [](Tree& t) { t.file("/f", 20, 9, 'b'); }, "/f", 20,
         9, 'c'},
        {"same change", [](Tree& t) { t.file("/f", 20, 9, 'c'); }, [](Tree& t) { t.file("/f", 20, 9, 'c'); }, "/f", 20,
         9, 'c'},
        {"directory beats file", [](Tree& t) { t.remove("/f", 3).dir("/f", 3).file("/f/y", 1, 3); },
         [](Tree& t) { t.file("/f", 99, 9, 'z'); }, "/f", -2, 3, 0},
    };
    int second = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree first(_base->root());
        Tree other(_base->root());
        c.first(first);
        c.second(other);
        // The counter runs on across the cases, so the nine pairs are signed from 10:00:00 to
        // 10:00:17 without a repeat. This matters for "same change", where both heads have equal
        // trees and differ only in their signing time.
        const ProjectVersionPtr a = edit(first, QString("10:00:%1.000").arg(second++, 2, 10, QChar('0')));
        const ProjectVersionPtr b = edit(other, QString("10:00:%1.000").arg(second++, 2, 10, QChar('0')));
        // The ancestor is passed in and only a tree comes back, so the entry rules are tested
        // apart from finding the base and building a version record.
        const DirPtr merged = MergeMulti::mergeDirs(_base, {a, b});
        const EntryPtr entry = merged->entryFromPath(c.path);
        if (c.size == -1) {
            EXPECT_FALSE(entry);
            continue;
        }
        ASSERT_TRUE(entry);
        // Checked before the branch on the kind of entry, so it holds for directories as well: the
        // winning /f directory must keep its time 3.
        EXPECT_EQ(entry->modificationTime(), ms(c.time));
        if (c.size == -2) {
            ASSERT_TRUE(entry->isDir());
            EXPECT_EQ(entry->name(), "f");
            // The path is relative to the directory found. A winning directory must bring its
            // contents along, not just its name.
            EXPECT_TRUE(std::static_pointer_cast<const Dir>(entry)->entryFromPath("/y"));
            continue;
        }
        ASSERT_TRUE(entry->isFile());
        EXPECT_EQ(entry->filesize(), quint64(c.size));
        EXPECT_EQ(std::static_pointer_cast<const File>(entry)->contentKey(), QByteArray(64, c.key));
        // The root is the base's, with the latest head-root time.
        EXPECT_EQ(merged->name(), "root");
        EXPECT_EQ(merged->modificationTime(), std::max(a->root()->modificationTime(), b->root()->modificationTime()));
    }
}

TEST_F(MergeMultiTest, FilesLeftOutAreNamedWithAVersionThatHoldsThem)
{
    // /f edited on both sides (the larger kept), /d replaced by a file on one
    // side and edited inside on the other (the directory kept), /gone deleted
    // on one side and edited on the other (nothing left out).
    const DirPtr start = Tree(_base->root()).file("/gone", 1, 1);
    // /gone has to exist in the common ancestor. Otherwise its absence on one side would not be a
    // deletion, and the other side's file would simply be an addition.
    const ProjectVersionPtr base = storeVersion({_base}, start, at("09:30:00.000"));
    const ProjectVersionPtr a = storeVersion(
        {base}, Tree(start).file("/f", 20, 2, 'a').remove("/d", 2).file("/d", 3, 2, 'a').remove("/gone", 2),
        at("10:00:00.000"));
    const ProjectVersionPtr b =
        storeVersion({base}, Tree(start).file("/f", 30, 3, 'b').file("/d/x", 9, 3, 'b').file("/gone", 2, 3, 'b'),
                     at("10:00:01.000"));
    QList<MergeMulti::DroppedEdit> dropped;
    const ProjectVersionObject merged = MergeMulti::merge({a, b}, *_store, &dropped);
    // Both losing edits are a's: its 3-byte file at /d gives way to b's directory, and its 20-byte
    // /f to b's 30 bytes. For /gone, a has only a deletion to lose, so no file content is missing
    // from the merge. The entries are expected in path order.
    ASSERT_EQ(dropped.size(), 2);
    EXPECT_EQ(dropped[0].path, "/d");
    EXPECT_EQ(dropped[0].kept, b);
    EXPECT_EQ(dropped[0].holder, a);
    EXPECT_EQ(dropped[1].path, "/f");
    EXPECT_EQ(dropped[1].kept, b);
    EXPECT_EQ(dropped[1].holder, a);
    // Asking for them changes nothing of the merge.
    EXPECT_EQ(MergeMulti::merge({a, b}, *_store), merged);
    const DirPtr tree = load(merged)->root();
    EXPECT_EQ(std::static_pointer_cast<const File>(tree->entryFromPath("/f"))->filesize(), 30u);
    EXPECT_TRUE(tree->entryFromPath("/d")->isDir());
    EXPECT_TRUE(tree->entryFromPath("/gone"));

    // Edits that agree, or on different paths, leave nothing out.
    dropped.clear();
    // This head adds /c and leaves the rest as in the base, so a's changes to /f, /d and /gone
    // meet unchanged entries and win without a contest.
    const ProjectVersionPtr c = storeVersion({base}, Tree(start).file("/c", 1, 4), at("10:00:02.000"));
    MergeMulti::merge({a, c}, *_store, &dropped);
    EXPECT_TRUE(dropped.isEmpty());
}

TEST_F(MergeMultiTest, NamesAndDescriptionsResolveToTheWinningName)
{
    struct Case {
        QString first;
        QString second;
        QString name;
    };
    // The longer name wins first, so "ab" beats "b" although "b" sorts later. Names of equal
    // length are compared by their characters, and "ac" beats "ab".
    const QList<Case> cases{{"ab", "b", "ab"}, {"ab", "ac", "ac"}, {"Project", "Project", "Project"}};
    for (const Case& c : cases) {
        const ProjectVersionPtr a = edit(Tree(_base->root()).file("/1", 1, 1), "10:00:00.000", c.first);
        const ProjectVersionPtr b = edit(Tree(_base->root()).file("/2", 1, 1), "10:00:01.000", c.second);
        EXPECT_EQ(load(MergeMulti::merge({a, b}, *_store))->name(), c.name);
    }
    // Conflicting descriptions take the resolved name, as every peer does.
    const ProjectVersionPtr a = edit(Tree(_base->root()), "10:00:00.000", "Project", "one");
    const ProjectVersionPtr b = edit(Tree(_base->root()), "10:00:01.000", "Project", "two");
    EXPECT_EQ(load(MergeMulti::merge({a, b}, *_store))->description(), QString("Project"));
}

TEST_F(MergeMultiTest, ReceivedMergesAreCheckedByRebuilding)
{
    // Both edits work inside /d, at times 2 and 3, so the parents disagree about the time of that
    // directory. The received merges below vary just this value.
    const ProjectVersionPtr a = edit(Tree(_base->root()).file("/d/x", 6, 2), "10:00:00.000");
    const ProjectVersionPtr b = edit(Tree(_base->root()).file("/d/y", 1, 3), "10:00:01.000");
    const ProjectVersionPtr rebuilt = load(MergeMulti::merge({a, b}, *_store));
    EXPECT_TRUE(MergeMulti::acceptableMerge(*rebuilt, *_store));

    // The same merge, but /d carries a's time: a parent has it, so it passes.
    const auto receivedWith = [&](qint64 dirTime) {
        Tree tree(rebuilt->root());
        // The entry belongs to the rebuilt version's tree, so the time is changed on a copy that
        // then replaces /d in the new tree.
        auto d = std::static_pointer_cast<const Dir>(rebuilt->root()->entryFromPath("/d"))->copyDir();
        d->modificationTime(ms(dirTime));
        // The conversion gives a const pointer to the root owned by the local Tree. Casting the
        // const away edits that copy and leaves the rebuilt version as it was.
        std::shared_ptr<Dir> root = std::const_pointer_cast<Dir>(std::static_pointer_cast<const Dir>(DirPtr(tree)));
        EXPECT_TRUE(root->mergeEntry("/d", d));
        return storeVersion({a, b}, root, {}, "Project");
    };
    // The passing case below depends on this: 2 must really be the time that a parent holds for
    // /d.
    ASSERT_EQ(a->root()->entryFromPath("/d")->modificationTime(), ms(2));
    {
        LogCapture capture;
        EXPECT_TRUE(MergeMulti::acceptableMerge(*receivedWith(2), *_store));
        EXPECT_TRUE(capture.contains(Severity::Warning, "Edge case merge commit accepted."));
    }
    // Neither parent has 77 as the time of /d, so the difference cannot be explained by a choice
    // between them and the merge is refused.
    EXPECT_FALSE(MergeMulti::acceptableMerge(*receivedWith(77), *_store));

    // The same for the root directory, which the diff names ".": two edits
    // with root times 4 and 5 merge into a root of time 5, and a received
    // merge with the other edit's time 4 passes.
    const auto rootAt = [](const DirPtr& tree, qint64 time) {
        // Changes the given root in place. The callers pass a temporary Tree, whose root belongs
        // to no stored version, and the returned pointer keeps that root alive afterwards.
        std::shared_ptr<Dir> root = std::const_pointer_cast<Dir>(std::static_pointer_cast<const Dir>(tree));
        root->modificationTime(ms(time));
        return DirPtr(root);
    };
    const ProjectVersionPtr c = edit(rootAt(Tree(_base->root()).file("/c", 1, 4), 4), "10:00:02.000");
    const ProjectVersionPtr e = edit(rootAt(Tree(_base->root()).file("/e", 1, 5), 5), "10:00:03.000");
    const ProjectVersionPtr rebuiltRoot = load(MergeMulti::merge({c, e}, *_store));
    ASSERT_EQ(rebuiltRoot->root()->modificationTime(), ms(5));
    const auto receivedWithRootTime = [&](qint64 time) {
        return storeVersion({c, e}, rootAt(Tree(rebuiltRoot->root()), time), {}, "Project");
    };
    {
        LogCapture capture;
        EXPECT_TRUE(MergeMulti::acceptableMerge(*receivedWithRootTime(4), *_store));
        EXPECT_TRUE(capture.contains(Severity::Warning, "Edge case merge commit accepted."));
        // The accepted difference may leave a warning but no record of severity Bug, which is
        // reserved here for merges that are refused, as with the ancestor parent below.
        EXPECT_EQ(capture.count(Severity::Bug), 0);
    }
    EXPECT_FALSE(MergeMulti::acceptableMerge(*receivedWithRootTime(77), *_store));

    // A parent that is an ancestor of the other: never built that way.
    const ProjectVersionPtr overAncestor = storeVersion({_base, a}, a->root(), {}, "Project");
    {
        LogCapture capture;
        EXPECT_FALSE(MergeMulti::acceptableMerge(*overAncestor, *_store));
        EXPECT_TRUE(capture.contains(Severity::Bug, "Merged version parents do not match version parents."));
    }
    // The validity check rebuilds a merge version and keeps its answer.
    EXPECT_TRUE(rebuilt->isValid());
    {
        LogCapture capture;
        EXPECT_FALSE(overAncestor->isValid());
        EXPECT_FALSE(overAncestor->isValid());
        EXPECT_EQ(capture.count(Severity::Bug), 2);
    }
    // A version with a single parent is no merge at all, so the call throws instead of answering
    // false.
    EXPECT_EQ(thrownMessage([&] { MergeMulti::acceptableMerge(*a, *_store); }),
              "The merged version should have more than one parent.");
}

// Each layer forks the previous top into two versions and joins them again, so the number of paths
// doubles per layer. With 60 layers there are 2^60 paths, and a walk that did not remember visited
// versions would not finish.
TEST(MergeMultiWalk, ChainsOfMergeDiamondsAreWalkedOnce)
{
    const auto source = MemoryVersionSource::create();
    ProjectVersionPtr top = source->add("r", {});
    const int depth = 60;
    for (int i = 0; i < depth; ++i) {
        const QByteArray n = QByteArray::number(i);
        const ProjectVersionPtr left = source->add("l" + n, {top});
        const ProjectVersionPtr right = source->add("r" + n, {top});
        top = source->add("m" + n, {left, right});
    }
    long long examined = 0;
    // The predicate rejects what it is shown, so the walk cannot end early on a match and has to
    // go through the whole graph down to "r".
    const Set<ProjectVersionPtr> found = MergeMulti::featureHeads(source->getVersionById("r"), {top},
                                                                  [&](const ProjectVersionPtr&) {
                                                                      ++examined;
                                                                      return false;
                                                                  });
    EXPECT_TRUE(found.isEmpty());
    // Three versions per layer, each examined once, make 180. The starting version "r" is not
    // among them.
    EXPECT_EQ(examined, 3 * depth);
}

// Merges of merges, 10^5 deep: the time and the validity of the newest are
// worked out without nesting a call per merge.
TEST(MergeMultiWalk, ALongHistoryOfMergesIsValidatedWithoutNesting)
{
    // The key on the next line is made before the source has served a version, and the source sets
    // up cryptography only at its first successful lookup.
    Cryptography::init();
    const PrivateKey key = PrivateKey::random();
    const auto source = MemoryVersionSource::create();
    // Adds a signed version under a readable id. The signature is made from the record as filled
    // so far, so the hashes and parents have to be set before it.
    const auto signedVersion = [&](const QByteArray& id, const Set<QByteArray>& parents, const QDateTime& time) {
        ProjectVersionObject record;
        record.uuid(QByteArray(16, 'u'));
        record.infoHash(QByteArray(64, 'i'));
        record.accessControlListObjectHash(QByteArray(64, 'a'));
        record.parentIds(parents);
        record.signature(ProjectStoreFixture::signatureAt(record, key, time));
        record.id(id);
        return source->addRecord(record);
    };
    const ProjectVersionPtr root = signedVersion("root", {}, at("09:00:00.000"));
    const ProjectVersionPtr side = signedVersion("side", {"root"}, at("10:00:00.000"));
    signedVersion("first", {"root"}, at("09:30:00.000"));
    QByteArray previous = "first";
    const int merges = 100000;
    for (int i = 0; i < merges; ++i) {
        ProjectVersionObject record;
        record.uuid(QByteArray(16, 'u'));
        record.infoHash(QByteArray(64, 'i'));
        record.accessControlListObjectHash(QByteArray(64, 'a'));
        // No signature is set on these records, so each one's time has to be derived from its
        // parents, and the newest depends on the whole chain. The loop itself asks for neither
        // time nor validity, which leaves all of that work to the checks after it.
        record.parentIds({previous, "side"});
        record.id("m" + QByteArray::number(i));
        source->addRecord(record);
        previous = record.id();
    }
    const ProjectVersionPtr top = source->getVersionById(previous);
    // The first merge takes 10:00:00.000 from "side", later than 09:30 of "first", and adds one
    // millisecond. Each further merge adds one more, so the last of the 100000 is dated
    // 10:01:40.000.
    EXPECT_EQ(top->timestamp(), at("10:00:00.000").addMSecs(merges));
    EXPECT_TRUE(top->isValid());
}

// Three devices edit concurrently, exchange what they have and merge: in
// whatever order they learn of each other's versions, they end on one merge.
TEST_F(ProjectVersionTest, ThreeDevicesConvergeOnOneMerge)
{
    const ProjectVersionPtr root = _store->createRootVersion(_deviceKey, _acl, "Project", "");
    for (unsigned seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        // The fixed seed makes the choices repeatable, and the trace above names the seed when a
        // check fails.
        std::mt19937 random(seed);
        std::vector<std::shared_ptr<ProjectStore>> devices;
        for (int d = 0; d < 3; ++d) {
            // The seed is part of the name, so each pass opens its own three stores, and they
            // start from the root version alone.
            devices.push_back(openDevice(QString("device%1-%2").arg(seed).arg(d)));
            syncMetadata(*_store, *devices.back());
        }
        std::vector<ProjectVersionPtr> heads;
        for (auto& device : devices)
            heads.push_back(device->getVersionById(root->versionId()));
        const QStringList names{"/a", "/b", "/c", "/d/e", "/d/f"};
        // Goes up by one with each edit and serves both as the file time in milliseconds and as
        // the signing time in seconds, so no two edits of a pass share either.
        qint64 clock = 0;
        for (int round = 0; round < 4; ++round) {
            for (int d = 0; d < 3; ++d) {
                if (random() % 3 == 0)
                    continue;
                Tree tree(heads[d]->root());
                const QString path = names[int(random() % names.size())];
                ++clock;
                // Deletes only what is there, because Tree::remove fails the test on a missing
                // path.
                if (random() % 4 == 0 && heads[d]->root()->entryFromPath(path))
                    tree.remove(path, clock);
                else
                    tree.file(path, random() % 3 + 1, clock, char('a' + random() % 3));
                const QString name = random() % 5 == 0 ? QString("Name %1").arg(random() % 100) : *heads[d]->name();
                heads[d] = storeVersionIn(*devices[d], {heads[d]}, tree, at("10:00:00.000").addSecs(clock), name);
            }
            // Now and then two devices meet and merge.
            const int from = int(random() % 3);
            // Adds 1 or 2 modulo 3, so the receiver is never the sender: from 2 it is 0 or 1.
            const int to = (from + 1 + int(random() % 2)) % 3;
            syncMetadata(*devices[from], *devices[to]);
            const ProjectVersionPtr theirs = devices[to]->getVersionById(heads[from]->versionId());
            // With both devices on the same head, the set passed to merge would hold one version,
            // and merge throws for fewer than two.
            if (theirs != heads[to]) {
                heads[to] = devices[to]->getVersionById(MergeMulti::merge({heads[to], theirs}, *devices[to]).id());
                ASSERT_TRUE(devices[to]->metadata().commit());
            }
        }
        // Everyone learns everything, each in another order, and merges the three heads.
        QList<QByteArray> ids;
        // Each device sends to the two others. Device 0 hears from 1 and then 2, device 1 from 0
        // and then 2, device 2 from 0 and then 1.
        for (int d = 0; d < 3; ++d) {
            syncMetadata(*devices[(d + 1) % 3], *devices[d]);
            syncMetadata(*devices[(d + 2) % 3], *devices[d]);
        }
        for (int d = 0; d < 3; ++d) {
            Set<ProjectVersionPtr> all;
            for (int h = 0; h < 3; ++h)
                all.insert(devices[d]->getVersionById(heads[h]->versionId()));
            // The meetings may already have brought all devices to one head. The set then has a
            // single element, which merge would refuse, so its id is taken as the result.
            ids.append(all.size() == 1 ? (*all.begin())->versionId() : MergeMulti::merge(all, *devices[d]).id());
        }
        EXPECT_EQ(ids[0], ids[1]);
        EXPECT_EQ(ids[1], ids[2]);
        EXPECT_TRUE(devices[0]->getVersionById(ids[0])->isValid());
    }
}

} // namespace

} // namespace MergeMultiTestLocal
