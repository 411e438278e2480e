/*
 * Checks a cache shared by the whole process that turns the encoded bytes of a public key into a
 * key object. Equal bytes must lead to one entry, a wrong length to an empty result, and the
 * number of entries must stay within the capacity while several threads insert at once.
 */
#include "Pylvan/Access/PublicKeyCache.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/PrivateKey.h"

#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace PublicKeyCacheTestLocal {

TEST(PublicKeyCacheTest, GivesOneKeyPerBytesAndRefusesOtherLengths)
{
    Cryptography::init();
    const PublicKey device = PrivateKey::random().publicKey();
    const QByteArray bytes = device.encode();
    const std::optional<PublicKey> first = PublicKeyCache::from(bytes);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, device);
    EXPECT_TRUE(first->isValid());
    // Other tests may have filled the cache already, so the size is compared with this reading and
    // not with a fixed number.
    const int held = PublicKeyCache::size();
    // The same bytes again, from another buffer: no new entry.
    const std::optional<PublicKey> again = PublicKeyCache::from(QByteArray(bytes.constData(), bytes.size()));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, device);
    EXPECT_EQ(PublicKeyCache::size(), held);

    for (const QByteArray& wrong : {QByteArray(), QByteArray(31, 'a'), QByteArray(33, 'a'), bytes + bytes})
        EXPECT_FALSE(PublicKeyCache::from(wrong)) << wrong.size();
    EXPECT_EQ(PublicKeyCache::size(), held);
}

TEST(PublicKeyCacheTest, StaysBoundedAndAnswersFromManyThreads)
{
    Cryptography::init();
    // Made-up keys from four threads, more than the cache holds: every
    // answer carries its own bytes, and the cache never passes its bound.
    std::vector<std::unique_ptr<QThread>> threads;
    // The threads only count what goes wrong; the assertions run in the test's own thread after
    // all have ended.
    std::atomic<int> wrong{0};
    std::atomic<int> overfull{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back(QThread::create([t, &wrong, &overfull] {
            for (int i = 0; i < PublicKeyCache::capacity; ++i) {
                QByteArray bytes(PublicKey::keyBytes, char(t));
                // Byte 0 is the thread number and the bytes after it hold the counter, so no two
                // keys are equal and four times the capacity is requested.
                bytes.replace(1, int(sizeof i), reinterpret_cast<const char*>(&i), int(sizeof i));
                const std::optional<PublicKey> key = PublicKeyCache::from(bytes);
                if (!key || key->encode() != bytes)
                    ++wrong;
                if (PublicKeyCache::size() > PublicKeyCache::capacity)
                    ++overfull;
            }
        }));
        threads.back()->start();
    }
    // The threads use the counters by reference, so they have to finish before the counters are
    // read.
    for (const std::unique_ptr<QThread>& thread : threads)
        ASSERT_TRUE(thread->wait(60000));
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(overfull.load(), 0);
    EXPECT_LE(PublicKeyCache::size(), PublicKeyCache::capacity);
}

} // namespace PublicKeyCacheTestLocal
