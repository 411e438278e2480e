// The walk that finds a new version's missing files, over a tree of 8,000
// files in 80 directories whose next version changes 1 % of the files
// (spread over the directories at random), with a Forest store file behind
// the look-ups (values of <value bytes> each, a file of about 64 MiB at 8 KiB).
//   Walk/FreshCache/<files>/<value bytes>    a cache new to the head download
//                                            walks the changed version: one
//                                            store look-up per file (how
//                                            every head download walked
//                                            before answers were kept between
//                                            heads); the anchor
//   Walk/CarriedCache/<files>/<value bytes>  the cache that completed the
//                                            previous version walks the
//                                            changed one: unchanged
//                                            directories are skipped and only
//                                            the changed files are looked up
// Counters: lookups (asked of the store per walk), missing (files found).
#include "Pylvan/Download/ContentAvailabilityCache.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Wemba/Serialization/Forest/ForestDb.h"

#include <benchmark/benchmark.h>

#include <QCryptographicHash>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <map>
#include <memory>

namespace {

const QDateTime walkBenchWhen = QDateTime(QDate(2026, 6, 1), QTime(8, 0), Qt::UTC);

QByteArray walkBenchContentKey(int file, int generation)
{
    // 64 bytes: the storage key (looked up) and the content key after it.
    return QCryptographicHash::hash(QByteArray::number(file) + '/' + QByteArray::number(generation),
                                    QCryptographicHash::Sha512);
}

// A two-level tree of the files; every directory gets an entry-map key made
// from its entries, as storing it would give: equal subtrees, equal keys.
std::shared_ptr<Dir> walkBenchTree(const std::map<int, QByteArray>& keys, int perDirectory, int valueBytes)
{
    std::map<int, std::shared_ptr<Dir>> directories;
    for (const auto& [index, key] : keys) {
        std::shared_ptr<Dir>& directory = directories[index / perDirectory];
        if (!directory)
            directory = Dir::create(QStringLiteral("d%1").arg(index / perDirectory), walkBenchWhen, nullptr, QByteArray());
        directory->insertEntry(std::make_shared<File>(QStringLiteral("f%1").arg(index), walkBenchWhen,
                                                      quint64(valueBytes), key),
                               walkBenchWhen);
    }
    std::shared_ptr<Dir> root = Dir::create("root", walkBenchWhen, nullptr, QByteArray());
    QCryptographicHash rootHash(QCryptographicHash::Sha512);
    for (const auto& [index, directory] : directories) {
        QCryptographicHash hash(QCryptographicHash::Sha512);
        for (const EntryPtr& entry : directory->entries()) {
            hash.addData(entry->name().toUtf8());
            hash.addData(std::static_pointer_cast<const File>(entry)->contentKey());
        }
        root->insertEntry(directory, walkBenchWhen);
        rootHash.addData(directory->name().toUtf8());
        rootHash.addData(hash.result());
    }
    // Keys last: inserting clears the keys on the changed path.
    for (const auto& [index, directory] : directories) {
        QCryptographicHash hash(QCryptographicHash::Sha512);
        for (const EntryPtr& entry : directory->entries()) {
            hash.addData(entry->name().toUtf8());
            hash.addData(std::static_pointer_cast<const File>(entry)->contentKey());
        }
        std::static_pointer_cast<const Dir>(root->entryByName(directory->name()))->setEntryMapKey(hash.result());
    }
    root->setEntryMapKey(rootHash.result());
    return root;
}

struct WalkBenchFixture {
    QTemporaryDir dir;
    std::unique_ptr<ForestDb> store;
    std::shared_ptr<const Dir> before;
    std::shared_ptr<const Dir> after;
    int changed = 0;

    WalkBenchFixture(int files, int valueBytes)
    {
        store = std::make_unique<ForestDb>(QDir(dir.path()).filePath("content"));
        QByteArray value(valueBytes, Qt::Uninitialized);
        QRandomGenerator random(11);
        random.fillRange(reinterpret_cast<quint32*>(value.data()), valueBytes / 4);
        std::map<int, QByteArray> keys;
        for (int i = 0; i < files; ++i) {
            keys[i] = walkBenchContentKey(i, 0);
            value[0] = char(i);
            store->put(keys[i].left(32), value, true);
        }
        store->commit();
        before = walkBenchTree(keys, 100, valueBytes);
        // 1 % of the files get new contents, not stored yet.
        QRandomGenerator pick(7);
        while (changed < files / 100) {
            const int index = int(pick.bounded(files));
            if (keys[index] == walkBenchContentKey(index, 0)) {
                keys[index] = walkBenchContentKey(index, 1);
                ++changed;
            }
        }
        after = walkBenchTree(keys, 100, valueBytes);
    }

    ContentAvailabilityCache cache()
    {
        ForestDb* forest = store.get();
        return ContentAvailabilityCache(
            [forest](const QByteArray& key) -> std::optional<bool> { return forest->has(key.left(32)); });
    }
};

int walkBenchCount(ContentAvailabilityCache& cache, const std::shared_ptr<const Dir>& root)
{
    const auto walk = cache.missingFiles(root);
    int missing = 0;
    while (walk->next())
        ++missing;
    return missing;
}

void Walk(benchmark::State& state, bool carried)
{
    WalkBenchFixture fixture(int(state.range(0)), int(state.range(1)));
    ContentAvailabilityCache previous = fixture.cache();
    if (carried) {
        const auto walk = previous.missingFiles(fixture.before);
        while (walk->next()) {
        }
        previous.versionComplete(*walk);
    }
    quint64 lookups = 0;
    int missing = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ContentAvailabilityCache cache = previous;
        cache.startHeadDownload();
        const quint64 asked = cache.lookups();
        state.ResumeTiming();
        missing = walkBenchCount(cache, fixture.after);
        lookups = cache.lookups() - asked;
    }
    if (missing != fixture.changed)
        state.SkipWithError("the walk missed changed files");
    state.counters["lookups"] = double(lookups);
    state.counters["missing"] = double(missing);
}

void WalkFreshCache(benchmark::State& state)
{
    Walk(state, false);
}

void WalkCarriedCache(benchmark::State& state)
{
    Walk(state, true);
}

} // namespace

BENCHMARK(WalkFreshCache)->Name("Walk/FreshCache")->Args({8000, 8192})->Unit(benchmark::kMillisecond);
BENCHMARK(WalkCarriedCache)->Name("Walk/CarriedCache")->Args({8000, 8192})->Unit(benchmark::kMillisecond);
