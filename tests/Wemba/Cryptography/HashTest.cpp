/*
 * Compares the Hash class with answers obtained another way: Qt's Keccak-256, digests of digests
 * put together segment by segment, a Sponge driven by hand, and fixed hex strings. The parallel
 * hash is run on the global thread pool, once with the pool overloaded and once with its size
 * changed, so that test has to put the old size back. The keyed hash is run both alone and on many
 * threads at once, against results computed beforehand on one thread. The remaining tests cover
 * the minimum sizes the constructor enforces and the unkeyed digests.
 */
#include "Wemba/Cryptography/Hash.h"

#include "Wemba/Cryptography/Sponge.h"
#include "Wemba/Logging/RuntimeException.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <vector>

namespace HashTestLocal {

namespace {
QByteArray keccak256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Keccak_256);
}

// The i / 251 term keeps the segments different. i * 131 alone repeats every 256 bytes, so all
// 32768-byte segments would be equal and swapped segments would go unnoticed. With it, segment 0
// starts with byte 0 and segment 1 with 32768 / 251 = 130.
QByteArray pattern(int n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return bytes;
}

// Keccak-256 of the concatenated digests of the 32768-byte segments.
QByteArray segmented(const QByteArray& data)
{
    // Only comparable with the parallel hash from 65536 bytes on. Shorter input is hashed directly
    // there, while this function would still hash a digest.
    QByteArray digests;
    for (int offset = 0; offset < data.size(); offset += 32768)
        digests += keccak256(data.mid(offset, 32768));
    return keccak256(digests);
}

QByteArray salt32()
{
    return QByteArray("0123456789abcdef0123456789abcdef");
}
} // namespace

TEST(Hash, ParallelKeccakSegmentsFrom64KiB)
{
    EXPECT_EQ(Hash::parallelKeccak_256(QByteArray()).toHex(),
              QByteArray("c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"));
    // One byte below the threshold the result is still the plain Keccak-256.
    const QByteArray small = pattern(65535);
    EXPECT_EQ(Hash::parallelKeccak_256(small), keccak256(small));

    const QByteArray two = pattern(65536);
    const QByteArray d0 = keccak256(two.left(32768));
    const QByteArray d1 = keccak256(two.mid(32768));
    EXPECT_EQ(Hash::parallelKeccak_256(two).toHex(), keccak256(d0 + d1).toHex());
    EXPECT_NE(Hash::parallelKeccak_256(two), keccak256(two));

    // 65537 bytes make three segments, the last of a single byte; 98304 are exactly three, 98305
    // add a fourth of one byte, and 1 << 20 gives 32 whole ones.
    for (int n : {65537, 98304, 98305, 1 << 20}) {
        const QByteArray data = pattern(n);
        EXPECT_EQ(Hash::parallelKeccak_256(data).toHex(), segmented(data).toHex()) << n;
    }
}

TEST(Hash, ParallelKeccakCompletesFromInsideASaturatedPool)
{
    QThreadPool* pool = QThreadPool::globalInstance();
    // Nine segments, the last of 5 bytes. If a caller could only wait for pool threads to hash
    // them, all threads would be held by waiting callers and the test would hang rather than fail.
    const QByteArray data = pattern(8 * 32768 + 5);
    const QByteArray expected = segmented(data);
    QList<QFuture<QByteArray>> outer;
    // More callers than pool threads, each itself a pool task waiting for its segments.
    for (int i = 0; i < pool->maxThreadCount() * 2; ++i)
        outer.append(QtConcurrent::run(pool, [&data] { return Hash::parallelKeccak_256(data); }));
    // The tasks hold data by reference, so every future must be waited for before the function
    // returns. EXPECT keeps the loop going after a mismatch, where ASSERT would leave early.
    for (QFuture<QByteArray>& future : outer)
        EXPECT_EQ(future.result(), expected);
}

TEST(Hash, ParallelKeccakIsTheSameOnEveryPoolSize)
{
    QThreadPool* pool = QThreadPool::globalInstance();
    // The global pool is shared by the whole process, so its size is restored at the end. The
    // checks are EXPECTs, so a mismatch does not skip that.
    const int previous = pool->maxThreadCount();
    // Segment counts around the runs of 4 and 8 segments: whole runs, a short
    // last run, a short last segment, a last segment of one byte.
    const int sizes[] = {2 * 32768 + 1, 4 * 32768, 8 * 32768, 9 * 32768 + 1, 17 * 32768, 33 * 32768 - 1, 64 * 32768 + 7};
    for (int threads : {1, 2, 8}) {
        pool->setMaxThreadCount(threads);
        for (int n : sizes) {
            const QByteArray data = pattern(n);
            EXPECT_EQ(Hash::parallelKeccak_256(data).toHex(), segmented(data).toHex()) << threads << " threads, " << n;
        }
    }
    pool->setMaxThreadCount(previous);
}

TEST(Hash, KeyedHashIsTheSpongeOverSaltAndData)
{
    const Hash hash(salt32(), 32, true);
    EXPECT_EQ(hash.hash(QByteArray("data")), keccak256(salt32() + "data"));
    EXPECT_EQ(hash.hash(ByteArray(QByteArray("data"))), keccak256(salt32() + "data"));

    // The third argument turns on the minimum sizes; with false an empty salt is accepted and the
    // result is the plain Keccak-256.
    const Hash plain(QByteArray(), 32, false);
    EXPECT_EQ(plain.hash(QByteArray("abc")), keccak256("abc"));

    const Hash shortOutput(salt32(), 16, true);
    EXPECT_EQ(shortOutput.hash(QByteArray("x")), hash.hash(QByteArray("x")).left(16));

    // 300 bytes exceed the 136-byte rate of Keccak-256, so the output spans three squeezed blocks:
    // 136 + 136 + 28.
    const Hash longOutput(salt32(), 300, true);
    Sponge sponge(salt32(), true);
    sponge.absorb(QByteArray("x"));
    const QByteArray stream = sponge.squeeze(300);
    EXPECT_EQ(longOutput.hash(QByteArray("x")).toHex(), stream.toHex());
    EXPECT_EQ(longOutput.hash(QByteArray("x")).size(), 300);
}

// Each thread hashes in one state of its own, wiped between calls: nothing
// of one call (its salt, its data, a long squeeze) reaches the next, on the
// same thread or on others hashing at once.
TEST(Hash, KeyedHashesInterleavedAndOnManyThreadsMatchFreshSponges)
{
    struct Case {
        QByteArray salt;
        unsigned output;
        QByteArray data;
    };
    // Neighbouring cases differ in salt, output and data length, so leftovers of a long one would
    // show in a short one. The 200-byte salt alone is longer than a 136-byte block.
    const std::vector<Case> cases = {
        {salt32(), 32, "data"},
        {QByteArray(), 32, "abc"},
        {salt32() + salt32(), 300, pattern(1000)},
        {QByteArray(200, 's'), 16, QByteArray()},
        {salt32(), 64, pattern(70000)},
    };
    std::vector<QByteArray> expected;
    for (const Case& c : cases) {
        Sponge sponge(c.salt, true);
        sponge.absorb(c.data);
        expected.push_back(sponge.squeeze(c.output));
    }
    // Returns a count of mismatches, so the same lambda serves the single-threaded run and the
    // pool tasks. It only reads cases and expected, which are complete before any thread starts.
    const auto runAll = [&](int rounds) {
        int wrong = 0;
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t i = 0; i < cases.size(); ++i) {
                // Changes the order from round to round: 0, 3, 1, 4, 2 and then 1, 4, 2, 0, 3.
                // Each case is visited once per round because 3 and 5 share no factor; with six
                // cases only two would be reached.
                const std::size_t at = (i * 3 + std::size_t(round)) % cases.size();
                const Case& c = cases[at];
                if (Hash(c.salt, c.output, false).hash(c.data) != expected[at])
                    ++wrong;
            }
        }
        return wrong;
    };
    EXPECT_EQ(runAll(3), 0);

    QThreadPool pool;
    pool.setMaxThreadCount(8);
    QList<QFuture<int>> running;
    for (int i = 0; i < 8; ++i)
        running.append(QtConcurrent::run(&pool, runAll, 40));
    for (QFuture<int>& future : running)
        EXPECT_EQ(future.result(), 0);
}

TEST(Hash, MinimumsAreEnforcedSaltFirst)
{
    struct Case {
        int saltBytes;
        unsigned outputBytes;
        const char* message; // null: accepted
    };
    // The second case breaks both minimums and must report the salt, which fixes the order of the
    // checks. 32 and 16 are the smallest accepted sizes.
    const Case cases[] = {
        {31, 32, "Can not construct Hash with undersized salt"},
        {31, 8, "Can not construct Hash with undersized salt"},
        {32, 15, "Can not construct Hash with undersized output bytes"},
        {32, 16, nullptr},
    };
    for (const Case& c : cases) {
        try {
            Hash hash(QByteArray(c.saltBytes, 's'), c.outputBytes, true);
            // Reached only if the constructor did not throw, so a case that expects a message
            // fails here.
            EXPECT_EQ(c.message, nullptr) << c.saltBytes << "/" << c.outputBytes;
        } catch (const RuntimeException& e) {
            ASSERT_NE(c.message, nullptr) << e.what();
            EXPECT_EQ(e.message(), QString::fromLatin1(c.message));
        }
    }
    EXPECT_NO_THROW(Hash(QByteArray(), 1, false));
}

TEST(Hash, Blake2b)
{
    const QByteArray expected("bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
    // All overloads must agree on the same 32-byte digest. BLAKE2b mixes the output length into
    // its starting state, so a 64-byte digest cut to 32 bytes would not match.
    EXPECT_EQ(Hash::blake2b(QByteArray("abc")).toHex(), expected);
    EXPECT_EQ(Hash::blake2b("abc", 3).toHex(), expected);
    EXPECT_EQ(Hash::blake2b(ByteArray(QByteArray("abc"))).toHex(), expected);
    EXPECT_EQ(Hash::blake2b(reinterpret_cast<const unsigned char*>("abc"), 3).toHex(), expected);
    EXPECT_EQ(Hash::blake2b(QByteArray()).size(), 32);
}

TEST(Hash, PlainKeccak256AgreesWithQtForEveryLengthAroundTheRate)
{
    const QByteArray data = pattern(700);
    // Lengths 0 to 700 pass five block boundaries of 136 bytes, the last at 680, and so cover
    // every possible fill of the final padded block.
    for (int n = 0; n <= data.size(); ++n)
        ASSERT_EQ(Hash::keccak_256(data.constData(), static_cast<size_t>(n)), keccak256(data.left(n))) << n;
}

} // namespace HashTestLocal
