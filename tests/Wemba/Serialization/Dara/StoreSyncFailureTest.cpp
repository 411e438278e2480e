// A sync that fails. The kernel reports a failed writeback once, and may
// have dropped the pages it covered: a later sync succeeds without them. So
// nothing written since the last good sync may be acknowledged after it: not
// by the failed commit, not by a later one, and not by a put of the same
// value that finds its key indexed.
//
// The sync hook stands in for the kernel: it fails one sync of the chosen
// file with EIO and, as a writeback that failed and whose pages were then
// dropped, puts zeros where the bytes written since the last good sync were.

#include "StoreTestSupport.h"

#include "Support/LogCapture.h"
#include "Wemba/Serialization/Dara/ValuesFile.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <map>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace StoreSyncFailureTestLocal {

namespace {

using namespace DaraTest;

// The hook's plan, under its mutex: syncs of files whose name has `target`
// fail while `failures` lasts; each failure first zeroes what was written
// past the size noted for the file.
struct Plan {
    std::mutex mutex;
    QString target;
    int failures = 0;
    bool zero = false;
    std::map<QString, qint64> synced;
    int failed = 0;
};

Plan& plan()
{
    static Plan instance;
    return instance;
}

QString pathOf(int descriptor)
{
    return QFileInfo(QStringLiteral("/proc/self/fd/%1").arg(descriptor)).symLinkTarget();
}

int failingSync(int descriptor)
{
    Plan& p = plan();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        const QString path = pathOf(descriptor);
        if (p.failures > 0 && QFileInfo(path).fileName().startsWith(p.target)) {
            --p.failures;
            ++p.failed;
            struct stat status;
            const auto noted = p.synced.find(path);
            if (p.zero && noted != p.synced.end() && ::fstat(descriptor, &status) == 0 && status.st_size > noted->second) {
                const QByteArray zeros(int(status.st_size - noted->second), '\0');
                if (::pwrite(descriptor, zeros.constData(), size_t(zeros.size()), off_t(noted->second)) != zeros.size())
                    return -1;
            }
            errno = EIO;
            return -1;
        }
    }
    return ::fdatasync(descriptor);
}

class DaraSyncFailureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _path = _dir.filePath("store");
        Dara::Store::initialize(_path);
        _store = std::make_unique<Dara::Store>(_path);
    }
    void TearDown() override
    {
        Dara::setSyncHook(nullptr);
        _store.reset();
    }

    // The next `count` syncs of files named target* fail; zero: as if the
    // bytes written since now never reached the disk.
    void failSyncs(const QString& target, int count, bool zero)
    {
        std::lock_guard<std::mutex> lock(plan().mutex);
        plan().target = target;
        plan().failures = count;
        plan().zero = zero;
        plan().failed = 0;
        plan().synced.clear();
        const QDir current(_path + "/current");
        for (const QFileInfo& file : current.entryInfoList(QDir::Files))
            plan().synced[file.canonicalFilePath()] = file.size();
        Dara::setSyncHook(failingSync);
    }
    int failedSyncs()
    {
        std::lock_guard<std::mutex> lock(plan().mutex);
        return plan().failed;
    }
    void reopen()
    {
        _store.reset();
        Dara::setSyncHook(nullptr);
        _store = std::make_unique<Dara::Store>(_path);
    }

    QTemporaryDir _dir;
    QString _path;
    std::unique_ptr<Dara::Store> _store;
};

// The failed sync covered value 1: no later commit acknowledges it, a put of
// it again writes it again, and after that commit it reads back from disk.
TEST_F(DaraSyncFailureTest, AFailedSyncOfAValuesFileIsNeverFollowedByAnAcknowledgementOfTheBytesItCovered)
{
    ASSERT_EQ(failureOf(_store->put(key(0), value(0, 5000), false)), QString());
    ASSERT_EQ(failureOf(_store->commit()), QString());

    failSyncs("values.", 1, true);
    ASSERT_EQ(failureOf(_store->put(key(1), value(1, 5000), false)), QString());
    TestSupport::LogCapture capture;
    const QString failed = failureOf(_store->commit());
    EXPECT_EQ(failed, "Dara::Store: Could not commit: Input/output error");
    EXPECT_EQ(failedSyncs(), 1);

    // The store does not claim the value any more, and a commit with nothing
    // put since does not make it stored.
    EXPECT_FALSE(resultOf(_store->has(key(1))));
    EXPECT_EQ(failureOf(_store->commit()), QString());
    EXPECT_FALSE(resultOf(_store->has(key(1))));
    EXPECT_TRUE(resultOf(_store->get(key(1))).isEmpty());
    // What a good sync covered stays.
    EXPECT_EQ(resultOf(_store->get(key(0))), value(0, 5000));

    // Delivered again: written again, then acknowledged by a good commit.
    ASSERT_EQ(failureOf(_store->put(key(1), value(1, 5000), false)), QString());
    ASSERT_EQ(failureOf(_store->commit()), QString());
    reopen();
    EXPECT_EQ(resultOf(_store->get(key(1))), value(1, 5000));
    EXPECT_EQ(resultOf(_store->get(key(0))), value(0, 5000));
    EXPECT_EQ(resultOf(_store->keyCount()), 2);
}

// The values synced but the keys file did not: its pages are written again
// and synced, and the values, whose records a good sync covered, stay.
TEST_F(DaraSyncFailureTest, AFailedSyncOfTheKeysFileWritesTheIndexAgain)
{
    ASSERT_EQ(failureOf(_store->put(key(0), value(0, 100), false)), QString());
    ASSERT_EQ(failureOf(_store->commit()), QString());

    failSyncs("keys", 1, false);
    ASSERT_EQ(failureOf(_store->put(key(1), value(1, 100), false)), QString());
    EXPECT_EQ(failureOf(_store->commit()), "Dara::Store: Could not commit: Input/output error");
    EXPECT_EQ(failedSyncs(), 1);
    ASSERT_EQ(failureOf(_store->put(key(1), value(1, 100), false)), QString());
    ASSERT_EQ(failureOf(_store->commit()), QString());
    reopen();
    EXPECT_EQ(resultOf(_store->get(key(0))), value(0, 100));
    EXPECT_EQ(resultOf(_store->get(key(1))), value(1, 100));
}

// Syncs keep failing for a while: the recovery cannot finish, so puts fail
// with the cause and reads answer only for what a good sync covered; once
// syncs work the next put recovers and the store goes on.
TEST_F(DaraSyncFailureTest, UntilTheRecoveryHasWorkedPutsFailWithTheCause)
{
    ASSERT_EQ(failureOf(_store->put(key(0), value(0, 100), false)), QString());
    ASSERT_EQ(failureOf(_store->commit()), QString());

    failSyncs("values.", 1000, true);
    ASSERT_EQ(failureOf(_store->put(key(1), value(1, 100), false)), QString());
    EXPECT_EQ(failureOf(_store->commit()), "Dara::Store: Could not commit: Input/output error");
    EXPECT_FALSE(resultOf(_store->has(key(1))));
    EXPECT_TRUE(resultOf(_store->get(key(1))).isEmpty());
    EXPECT_TRUE(resultOf(_store->has(key(0))));
    const QString refused = failureOf(_store->put(key(2), value(2, 100), false));
    EXPECT_TRUE(refused.startsWith("Dara::Store: Could not recover from a failed sync: ")) << refused.toStdString();
    EXPECT_TRUE(refused.endsWith("Input/output error")) << refused.toStdString();
    const QString commit = failureOf(_store->commit());
    EXPECT_TRUE(commit.endsWith("Input/output error")) << commit.toStdString();

    failSyncs("values.", 0, false);
    for (int n : {1, 2})
        ASSERT_EQ(failureOf(_store->put(key(n), value(n, 100), false)), QString()) << n;
    ASSERT_EQ(failureOf(_store->commit()), QString());
    reopen();
    for (int n : {0, 1, 2})
        EXPECT_EQ(resultOf(_store->get(key(n))), value(n, 100)) << n;
}

} // namespace

} // namespace StoreSyncFailureTestLocal
