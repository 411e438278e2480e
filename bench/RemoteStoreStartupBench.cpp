// The start-up check's question to a remote content store: which of n files'
// storage keys (n distinct SHA-256 keys) does a store of n objects hold,
// with a share of them lost. The store is a stand-in in memory whose every
// request is counted; the round trip is not slept but modelled, so that a
// million files run in seconds:
//   Check/HeadPerFile/<files>       one HEAD per file, one after another
//                                   (how the check asked before); the anchor
//   Check/SwiftListing/<files>      the bulk query with a Swift container
//                                   listing (up to 10,000 names a request)
//   Check/S3Listing/<files>         the same at S3's 1000 names a request
//   Check/SparseListing/<files>     32 files asked of a store of n objects
//                                   (a new head's few changed files)
// Counters: requests (per check), "requests/1k files", "s at 20 ms" (the
// requests times a 20 ms round trip, one after another), "names listed",
// "bytes/file" (the memory the project's look-up holds per file asked: the
// key handles, the sort order and the answers, beside the keys the tree
// already holds).
// The time measured is the processor time of the query's own work (sorting
// aside): the merge of the listing against the keys.
#include "Pylvan/Download/ContentPresenceQuery.h"

#include <benchmark/benchmark.h>

#include <QCryptographicHash>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace {

bool remoteStartupLess(const QByteArray& a, const QByteArray& b)
{
    return std::memcmp(a.constData(), b.constData(), 32) < 0;
}

std::vector<QByteArray> remoteStartupKeys(int count, int salt)
{
    std::vector<QByteArray> keys;
    keys.reserve(std::size_t(count));
    for (int n = 0; n < count; ++n)
        keys.push_back(QCryptographicHash::hash(QByteArray::number(salt) + '/' + QByteArray::number(n),
                                                QCryptographicHash::Sha256));
    std::sort(keys.begin(), keys.end(), remoteStartupLess);
    return keys;
}

enum RemoteStartupMode { headPerFile = 0, swiftListing = 1, s3Listing = 2, sparseListing = 3 };

void remoteStartupCheck(benchmark::State& state, RemoteStartupMode mode)
{
    const int files = int(state.range(0));
    // The store: every file's object but one in a hundred (lost behind the
    // daemon's back).
    const std::vector<QByteArray> all = remoteStartupKeys(files, 1);
    std::vector<QByteArray> stored;
    stored.reserve(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i % 100 != 7)
            stored.push_back(all[i]);
    }
    std::vector<QByteArray> asked = all;
    if (mode == sparseListing) {
        asked.clear();
        for (std::size_t i = 0; i < all.size() && asked.size() < 32; i += std::max<std::size_t>(1, all.size() / 32))
            asked.push_back(all[i]);
    }
    const int pageCap = mode == s3Listing ? 1000 : ContentPresenceQuery::maximumPage;
    std::uint64_t requests = 0;
    std::uint64_t listed = 0;
    for (auto _ : state) {
        ContentPresenceQuery::ListPage listPage;
        if (mode != headPerFile) {
            listPage = [&](const QByteArray& after, int count) {
                List<QByteArray> page;
                auto it = std::upper_bound(stored.begin(), stored.end(), after, [](const QByteArray& a, const QByteArray& b) {
                    return std::lexicographical_compare(
                        reinterpret_cast<const unsigned char*>(a.constData()),
                        reinterpret_cast<const unsigned char*>(a.constData()) + a.size(),
                        reinterpret_cast<const unsigned char*>(b.constData()),
                        reinterpret_cast<const unsigned char*>(b.constData()) + b.size());
                });
                const int limit = std::min(count, pageCap);
                page.reserve(limit);
                for (; it != stored.end() && page.size() < limit; ++it)
                    page.append(*it);
                return page;
            };
        }
        ContentPresenceQuery query(std::move(listPage), [&](const QByteArray& key) {
            return std::binary_search(stored.begin(), stored.end(), key, remoteStartupLess);
        });
        const std::atomic<bool> cancelled{false};
        const std::vector<char> present = query.run(asked, cancelled);
        benchmark::DoNotOptimize(present.data());
        requests = query.listings() + query.lookups();
        listed = query.namesListed();
    }
    state.counters["requests"] = double(requests);
    state.counters["requests/1k files"] = double(requests) * 1000.0 / double(asked.size());
    state.counters["s at 20 ms"] = double(requests) * 0.020;
    state.counters["names listed"] = double(listed);
    // Per file asked, in the project's look-up: its key handle in the
    // survey's list (8 bytes), its place in the sort and its slot (4 + 4),
    // its storage key (a handle of 8 on a raw-data header of 32 sharing the
    // key's bytes), the store's answer and the buffer's (1 + 1).
    state.counters["bytes/file"] = 8.0 + 4.0 + 4.0 + 8.0 + 32.0 + 1.0 + 1.0;
}

void Check_HeadPerFile(benchmark::State& state) { remoteStartupCheck(state, headPerFile); }
void Check_SwiftListing(benchmark::State& state) { remoteStartupCheck(state, swiftListing); }
void Check_S3Listing(benchmark::State& state) { remoteStartupCheck(state, s3Listing); }
void Check_SparseListing(benchmark::State& state) { remoteStartupCheck(state, sparseListing); }

} // namespace

BENCHMARK(Check_HeadPerFile)->Arg(1000)->Arg(30000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(Check_SwiftListing)->Arg(1000)->Arg(30000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(Check_S3Listing)->Arg(1000)->Arg(30000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(Check_SparseListing)->Arg(30000)->Arg(1000000)->Unit(benchmark::kMillisecond);
