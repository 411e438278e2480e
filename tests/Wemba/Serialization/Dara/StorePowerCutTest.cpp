// Replays a store workload's recorded system calls, cut at every sync, rename
// and acknowledgement under both disk models (see Support/PowerCutReplay.h):
// the store must open and hold every commit acknowledged before the cut.

#include "StoreTestSupport.h"
#include "Support/ChildProcess.h"
#include "Support/PowerCutReplay.h"

#include "Wemba/Serialization/Dara/Store.h"
#include "Wemba/Serialization/Support/KeyListIterator.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFuture>

#include <cstdio>
#include <set>

namespace StorePowerCutTestLocal {

namespace {

using Dara::Store;
using DaraTest::key;
using DaraTest::value;

constexpr int commits = 30;
constexpr int putsPerCommit = 3;
// The clean after this commit drops the first key of every commit so far.
constexpr int cleanAfter = 18;

// Sizes around and between the record pages: 1 byte to 64 KiB.
int sizeOf(int n)
{
    static const int sizes[] = {1, 4000, 4096, 9000, 16384, 65536, 100, 30000};
    return sizes[n % 8];
}

QString storePath(const QString& work)
{
    return QDir(work).filePath(QStringLiteral("store"));
}

// Keys n * putsPerCommit + i, i < putsPerCommit, belong to commit n.
std::set<int> keysAfter(int acknowledged, bool cleaned)
{
    std::set<int> keys;
    for (int n = 0; n < acknowledged; ++n)
        for (int i = 0; i < putsPerCommit; ++i)
            if (!(cleaned && n < cleanAfter && i == 0))
                keys.insert(n * putsPerCommit + i);
    return keys;
}

TEST_CHILD(daraPowerCutWorkload)
{
    const QString path = storePath(args.value(0));
    try {
        Store::initialize(path);
        Store store(path);
        for (int n = 0; n < commits; ++n) {
            std::vector<QFuture<void>> puts;
            for (int i = 0; i < putsPerCommit; ++i) {
                const int k = n * putsPerCommit + i;
                puts.push_back(store.put(key(k), value(k, sizeOf(k)), false));
            }
            for (QFuture<void>& put : puts)
                put.waitForFinished();
            QFuture<void> commit = store.commit();
            commit.waitForFinished();
            PowerCutReplay::acknowledge("commit " + QByteArray::number(n + 1));
            if (n + 1 == cleanAfter) {
                List<QByteArray> keep;
                for (int k : keysAfter(cleanAfter, true))
                    keep.append(key(k));
                QFuture<void> clean = store.clean(std::make_shared<TestSupport::KeyListIterator>(keep));
                clean.waitForFinished();
                PowerCutReplay::acknowledge("clean");
            }
        }
    } catch (const Exception& e) {
        std::fprintf(stderr, "workload failed: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}

// Opens the store as a restart does (a first load may only repair an
// interrupted generation swap) and compares it with the acknowledgements.
QString checkStore(const QString& work, const QStringList& acks)
{
    const QString path = storePath(work);
    int acknowledged = 0;
    bool cleaned = false;
    for (const QString& ack : acks) {
        if (ack.startsWith(QLatin1String("commit ")))
            acknowledged = ack.mid(7).toInt();
        else if (ack == QLatin1String("clean"))
            cleaned = true;
    }
    std::unique_ptr<Store> store;
    try {
        try {
            store = std::make_unique<Store>(path);
        } catch (const RuntimeException& e) {
            if (e.message() != QLatin1String("Dara::Store: missing current dir"))
                throw;
            store = std::make_unique<Store>(path);
        }
        // A clean in progress may have dropped its keys already.
        const bool cleanStarted = acknowledged >= cleanAfter;
        for (int k : keysAfter(acknowledged, false)) {
            const bool dropped = k < cleanAfter * putsPerCommit && k % putsPerCommit == 0;
            QFuture<QByteArray> got = store->get(key(k));
            got.waitForFinished();
            const QByteArray bytes = got.result();
            if (dropped && (cleaned || (cleanStarted && bytes.isEmpty())))
                continue;
            if (bytes != value(k, sizeOf(k)))
                return QStringLiteral("key %1 of %2 acknowledged commits is %3")
                    .arg(k)
                    .arg(acknowledged)
                    .arg(bytes.isEmpty() ? QStringLiteral("missing") : QStringLiteral("wrong"));
        }
    } catch (const Exception& e) {
        return QStringLiteral("after %1 acknowledged commits: %2").arg(acknowledged).arg(e.message());
    }
    return QString();
}

TEST(DaraStorePowerCut, EveryAcknowledgedCommitSurvivesACutAtEverySyncAndRename)
{
    if (!PowerCutReplay::available())
        GTEST_SKIP() << "the power-cut recorder is not built";
    PowerCutReplay replay;
    ASSERT_EQ(replay.record(QStringLiteral("daraPowerCutWorkload")), QString());
    const PowerCutReplay::Result result = replay.check(checkStore);
    EXPECT_EQ(result.acknowledged, commits + 1);
    EXPECT_GT(result.cuts, 2 * commits);
    EXPECT_TRUE(result.failures.empty()) << result.summary().toStdString();
    std::printf("%d trees checked\n", result.cuts);
}

} // namespace

} // namespace StorePowerCutTestLocal
