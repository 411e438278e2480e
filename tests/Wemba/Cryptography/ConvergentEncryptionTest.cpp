/*
 * Checks that ConvergentEncryption turns equal content into equal keys and ciphertext under one
 * master key, and into different ones under another. Content below 0x20000 bytes is sealed whole;
 * from that size on it is cut into segments, each with its own 16-byte tag and a counting nonce.
 * The tests recompute the expected bytes with Sponge, Hash and SymmetricKey and compare them with
 * what encrypt() returns. Damaged input must open to null, while impossible segment sizes must
 * throw. The last test runs encryption from inside the global thread pool that the segment tasks
 * use.
 */
#include "Support/Thrown.h"
#include "Wemba/Cryptography/Constants.h"
#include "Wemba/Cryptography/ConvergentEncryption.h"
#include "Wemba/Cryptography/Hash.h"
#include "Wemba/Cryptography/Sponge.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Logging/RuntimeException.h"

#include <gtest/gtest.h>

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>
#include <vector>

namespace ConvergentEncryptionTestLocal {

namespace {

using TestSupport::thrownMessage;

// Plaintext bytes per segment, 131072. Sizes just below, at and above it choose between the whole
// form and the segmented form.
constexpr int segment = 0x20000;
// A full segment with its 16-byte tag; this is the distance between segment starts in the
// ciphertext.
constexpr int encryptedSegment = 0x20010;

// Repeatable pseudo-random bytes: the same size and seed give the same content. The state wraps
// modulo 2^32, and the top byte is taken because the low bits of such a generator repeat after
// short periods.
QByteArray content(int size, quint32 seed = 1)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = seed;
    for (int i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

// Rebuilds the nonce of one segment: the index in big-endian order in the last 8 of 16 bytes.
// Index 258 gives 14 zero bytes, then 01 02.
QByteArray segmentNonce(quint64 index)
{
    QByteArray nonce(16, '\0');
    for (int byte = 0; byte < 8; ++byte)
        nonce[15 - byte] = char(index >> (8 * byte));
    return nonce;
}

class ConvergentEncryptionTest : public ::testing::Test {
protected:
    ConvergentEncryption _encryption{ByteArray(QByteArray(32, 'm'))};
};

TEST_F(ConvergentEncryptionTest, EmptyMasterKeyAndEmptyPlaintextAreRefused)
{
    EXPECT_EQ(thrownMessage([] { ConvergentEncryption{ByteArray()}; }), "MasterKey has an illegal empty value");
    // A key one byte short of 32 is refused with the same message as an empty one.
    EXPECT_EQ(thrownMessage([] { ConvergentEncryption{SymmetricKey(QByteArray(31, 'k'))}; }),
              "MasterKey has an illegal empty value");
    EXPECT_EQ(ConvergentEncryption(SymmetricKey(QByteArray(32, 'm'))).getMasterKey(), QByteArray(32, 'm'));
    EXPECT_EQ(thrownMessage([&] { _encryption.encrypt(QByteArray()); }), "Can not encrypt empty plaintext");
    EXPECT_EQ(thrownMessage([&] { _encryption.encrypt(QByteArray("")); }), "Can not encrypt empty plaintext");
}

TEST_F(ConvergentEncryptionTest, KeyDerivationIsKeccak256OfPrefixMasterKeyAndData)
{
    Sponge keccak(QByteArray(), true);
    // The derivation input is the 32-byte prefix, the master key and the data, joined without
    // separators. The prefix length is passed explicitly, so a zero byte inside it would not cut
    // it short.
    keccak.absorb(QByteArray(Cryptography::Constants::convergentEncryptionPrefix, 32) + QByteArray(32, 'm') + "data");
    EXPECT_EQ(_encryption.encryptionKeyFor("data", 4).toQByteArray().toHex(), keccak.squeeze(32).toHex());
}

TEST_F(ConvergentEncryptionTest, EqualContentGivesEqualCiphertext)
{
    const ConvergentEncryption other{ByteArray(QByteArray(32, 'o'))};
    // The sizes cover both forms and both sides of the boundary; 3 * segment + 5 gives three full
    // segments and one of 5 bytes.
    for (int size : {1, 1000, segment - 1, segment, segment + 1, 3 * segment + 5}) {
        SCOPED_TRACE(size);
        const QByteArray plaintext = content(size);
        const auto first = _encryption.encrypt(plaintext);
        // The second call gets the same bytes in a separate buffer, so equal results can only come
        // from the content.
        const auto second = _encryption.encrypt(QByteArray(plaintext.constData(), plaintext.size()));
        EXPECT_EQ(first.first.size(), 32);
        EXPECT_EQ(first, second);
        const auto foreign = other.encrypt(plaintext);
        EXPECT_NE(foreign.first, first.first);
        EXPECT_NE(foreign.second, first.second);
        EXPECT_EQ(_encryption.decrypt(first.first, first.second), plaintext);
        // Another content key, or another master key, opens nothing.
        EXPECT_TRUE(_encryption.decrypt(foreign.first, first.second).isNull());
        EXPECT_TRUE(other.decrypt(first.first, first.second).isNull());
    }
}

TEST_F(ConvergentEncryptionTest, ContentBelowOneSegmentIsEncryptedWhole)
{
    const QByteArray plaintext = content(segment - 1);
    const auto [contentKey, ciphertext] = _encryption.encrypt(plaintext);
    ASSERT_EQ(ciphertext.size(), segment - 1 + 16);
    const ByteArray expectedKey = _encryption.encryptionKeyFor(plaintext.constData(), plaintext.size());
    EXPECT_EQ(contentKey, expectedKey.toQByteArray());
    // Keys are derived in two steps: the plaintext gives the content key, and the content key
    // gives the cipher key. Both steps use the master key, which is why a content key alone opens
    // nothing under another master key.
    const SymmetricKey cipherKey(_encryption.encryptionKeyFor(expectedKey.schar(), int(expectedKey.size())));
    EXPECT_EQ(ciphertext, cipherKey.encrypt(SymmetricKey::noNonce, plaintext, 16));
}

TEST_F(ConvergentEncryptionTest, ContentOfOneSegmentIsKeyedByTheParallelHash)
{
    const QByteArray plaintext = content(segment);
    const auto [contentKey, ciphertext] = _encryption.encrypt(plaintext);
    ASSERT_EQ(ciphertext.size(), encryptedSegment);
    // From one full segment on, the content key is derived from the parallel digest of the
    // plaintext and no longer from the plaintext itself. The nonce changes as well: segment 0 uses
    // 16 zero bytes instead of noNonce.
    const QByteArray digest = Hash::parallelKeccak_256(plaintext);
    const ByteArray expectedKey = _encryption.encryptionKeyFor(digest.constData(), digest.size());
    EXPECT_EQ(contentKey, expectedKey.toQByteArray());
    const SymmetricKey cipherKey(_encryption.encryptionKeyFor(expectedKey.schar(), int(expectedKey.size())));
    EXPECT_EQ(ciphertext, cipherKey.encrypt(QByteArray(16, '\0'), plaintext, 16));
}

TEST_F(ConvergentEncryptionTest, SegmentsFollowEachOtherUnderCountingNonces)
{
    for (int size : {segment + 1, 3 * segment + 5}) {
        SCOPED_TRACE(size);
        const QByteArray plaintext = content(size, 7);
        const auto [contentKey, ciphertext] = _encryption.encrypt(plaintext);
        // Rounds up: for 3 * 131072 + 5 bytes this is 524292 / 131072 = 4, and for 131073 bytes it
        // is 2.
        const int segments = (size + segment - 1) / segment;
        ASSERT_EQ(ciphertext.size(), size + 16 * segments);
        const SymmetricKey cipherKey(_encryption.encryptionKeyFor(contentKey.constData(), contentKey.size()));
        for (int i = 0; i < segments; ++i) {
            // mid() stops at the end of the data, so the same expression also covers the shorter
            // last segment.
            EXPECT_EQ(ciphertext.mid(i * encryptedSegment, encryptedSegment),
                      cipherKey.encrypt(segmentNonce(quint64(i)), plaintext.mid(i * segment, segment), 16))
                << "segment " << i;
        }
    }
    // The one byte past the boundary becomes a segment of its own: 1 byte and a 16-byte tag make
    // 17.
    EXPECT_EQ(_encryption.encrypt(content(segment + 1)).second.size(), encryptedSegment + 17);
}

TEST_F(ConvergentEncryptionTest, AnyAlteredSegmentOpensToNull)
{
    const QByteArray plaintext = content(2 * segment + 100, 3);
    const auto [contentKey, ciphertext] = _encryption.encrypt(plaintext);
    // The positions are the first and last byte of segment 0, a byte inside segment 1, the start
    // of the short segment 2 and the last byte of its tag.
    for (int index : {0, encryptedSegment - 1, encryptedSegment + 5, 2 * encryptedSegment, ciphertext.size() - 1}) {
        SCOPED_TRACE(index);
        QByteArray altered = ciphertext;
        altered[index] = char(altered[index] ^ 0x01);
        // One bad segment makes the whole result null; plaintext from the intact segments is not
        // returned.
        EXPECT_TRUE(_encryption.decrypt(contentKey, altered).isNull());
    }
    // Two segments swapped do not open either: each is bound to its place.
    const QByteArray swapped = ciphertext.mid(encryptedSegment, encryptedSegment) + ciphertext.left(encryptedSegment)
                               + ciphertext.mid(2 * encryptedSegment);
    EXPECT_TRUE(_encryption.decrypt(contentKey, swapped).isNull());

    const auto [smallKey, small] = _encryption.encrypt("small content");
    QByteArray alteredSmall = small;
    alteredSmall[0] = char(alteredSmall[0] ^ 0x40);
    EXPECT_TRUE(_encryption.decrypt(smallKey, alteredSmall).isNull());
}

TEST_F(ConvergentEncryptionTest, MalformedCiphertextSizesAreRefused)
{
    const QByteArray contentKey(32, 'c');
    // A last segment of 1 or 15 bytes can not even hold its tag, so the size is refused with an
    // exception.
    for (int rest : {1, 15}) {
        EXPECT_EQ(thrownMessage([&] { _encryption.decrypt(contentKey, QByteArray(encryptedSegment + rest, 'x')); }),
                  "Invalid size of encrypted segment");
    }
    // Sixteen bytes would be a tag around no plaintext. This size gets past the segment check and
    // is refused by SymmetricKey, hence the other message.
    EXPECT_EQ(thrownMessage([&] { _encryption.decrypt(contentKey, QByteArray(encryptedSegment + 16, 'x')); }),
              "SymmetricKey can not decrypt too small ciphertext");
    // With 17 bytes the sizes are possible, so the failure comes from authentication and is
    // reported as null, not thrown.
    EXPECT_TRUE(_encryption.decrypt(contentKey, QByteArray(encryptedSegment + 17, 'x')).isNull());
    EXPECT_TRUE(_encryption.decrypt(contentKey, QByteArray(2 * encryptedSegment, 'x')).isNull());
    // Whole form: shorter than the tag, or nothing at all.
    EXPECT_TRUE(_encryption.decrypt(contentKey, QByteArray(15, 'x')).isNull());
    EXPECT_TRUE(_encryption.decrypt(contentKey, QByteArray()).isNull());
    EXPECT_TRUE(_encryption.decrypt(contentKey, QByteArray(16, 'x')).isNull());
}

// Callers on the global pool block on segment tasks of the same pool; the
// waits run unstarted segments themselves, so a full pool still finishes.
TEST_F(ConvergentEncryptionTest, CallersOnASaturatedPoolFinish)
{
    const QByteArray plaintext = content(4 * segment + 1, 9);
    const auto expected = _encryption.encrypt(plaintext);
    std::vector<QFuture<bool>> callers;
    // Two more callers than threads: each pool thread can be held by a caller while the segment
    // tasks still wait in the queue.
    for (int i = 0; i < QThreadPool::globalInstance()->maxThreadCount() + 2; ++i) {
        // The lambda refers to plaintext and expected on this stack frame. The result() calls
        // below wait for each caller before the frame ends.
        callers.push_back(QtConcurrent::run([&] {
            const auto result = _encryption.encrypt(plaintext);
            return result == expected && _encryption.decrypt(result.first, result.second) == plaintext;
        }));
    }
    for (QFuture<bool>& caller : callers)
        EXPECT_TRUE(caller.result());
}

} // namespace

} // namespace ConvergentEncryptionTestLocal
