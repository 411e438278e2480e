// Bytes and keys as a peer may send them: keys of every size, keys that do not
// belong to their values, damaged and cut ciphertexts. Nothing may crash; each
// gets a clear refusal or an empty answer.
#include "Wemba/Serialization/ContentAddressed/KeyFor.h"
#include "Wemba/Serialization/ContentAddressed/Store.h"
#include "Wemba/Serialization/EncryptedContentAddressed/Store.h"

#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Serialization/MemoryStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace HostileInputTestLocal {

namespace {

using TestSupport::failureOf;

// The tests cut ciphertexts at multiples of this size; the plaintext that remains ends at the same
// multiple of ConvergentEncryption::segmentSize.
constexpr int encryptedSegment = ConvergentEncryption::encryptedSegmentSize;

// Fills the array from a linear congruential generator whose 32-bit state wraps, so the same size
// and seed give the same bytes again. Each byte is the top eight bits of the state, since the low
// bits of such a generator repeat after short periods. With seed 1 the first state is 1015568748,
// so byte 0 is 60.
QByteArray pattern(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = seed;
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

// The array is taken by value, so the caller's copy keeps its bytes. XOR with 1 changes the byte
// whatever it held; at must lie inside the array.
QByteArray flipped(QByteArray bytes, int at)
{
    bytes[at] = char(bytes[at] ^ 0x01);
    return bytes;
}

// Stores one small and one large value anew for each test and keeps their keys and ciphertexts, so
// that a test can damage copies and still compare with the originals.
class HostileInputTest : public ::testing::Test {
protected:
    // The comma expression runs Cryptography::init() before the first member is built, and so
    // before the encryption object that _store receives.
    HostileInputTest()
        : _cas((Cryptography::init(),
                std::unique_ptr<AsyncStore, DelayedDestructor<AsyncStore>>(new MemoryStore))),
          _store(_cas, ConvergentEncryption(ByteArray(QByteArray(32, 'k')))),
          _small(pattern(1000, 1)),
          _large(pattern(2 * ConvergentEncryption::segmentSize + 5000, 2))
    {
        // The key is 64 bytes: the first 32 name the ciphertext in _cas, the other 32 are the
        // convergent key that opens it.
        _smallKey = _store.put(_small, false);
        // The large value fills two segments and leaves 5000 bytes for a third, which gives the
        // tests a middle and a short last segment to damage.
        _largeKey = _store.put(_large, false);
        _smallCiphertext = _cas.get(_smallKey.left(32)).result();
        _largeCiphertext = _cas.get(_largeKey.left(32)).result();
    }

    // Stores bytes under their own key, as a checked put from a peer would,
    // and returns the 64-byte key that pairs that storage key with the
    // convergent key.
    QByteArray planted(const QByteArray& bytes, const QByteArray& convergentKey)
    {
        // The key is computed from the damaged bytes themselves, so the checked put accepts them
        // and a later read gets as far as decryption.
        const QByteArray storageKey = ContentAddressed::keyFor(bytes);
        // An empty string stands for a put that threw nothing. gtest's ASSERT macros can't be used
        // here, because the function returns a value.
        EXPECT_EQ(failureOf(_cas.writer().put(storageKey, bytes, true)), QString());
        return storageKey + convergentKey;
    }

    // Must be declared before _store, which is constructed from it.
    ContentAddressed::Store _cas;
    EncryptedContentAddressed::Store _store;
    QByteArray _small;
    QByteArray _large;
    QByteArray _smallKey;
    QByteArray _largeKey;
    QByteArray _smallCiphertext;
    QByteArray _largeCiphertext;
};

TEST_F(HostileInputTest, CheckedPutOfCiphertextsRefusesForeignKeys)
{
    struct Case {
        const char* name;
        QByteArray key;
        QByteArray value;
    };
    const QByteArray smallStorage = _smallKey.left(32);
    const QByteArray largeStorage = _largeKey.left(32);
    // The keys either have the wrong length or are 32 bytes that don't belong to the value. Where
    // an original storage key is used, the value is cut, extended, changed in one bit or another
    // one altogether. The key made from 65535 bytes fits only that prefix of the large ciphertext.
    const std::vector<Case> cases = {
        {"whole ECAS key", _smallKey, _smallCiphertext},
        {"convergent half", _smallKey.mid(32), _smallCiphertext},
        {"cut ciphertext under the original key", smallStorage, _smallCiphertext.left(100)},
        {"damaged ciphertext under the original key", smallStorage, flipped(_smallCiphertext, 500)},
        {"large ciphertext cut at a segment boundary", largeStorage, _largeCiphertext.left(encryptedSegment)},
        {"large ciphertext with one more byte", largeStorage, _largeCiphertext + 'x'},
        {"plain digest of a large ciphertext", ContentAddressed::keyFor(_largeCiphertext.left(65535)),
         _largeCiphertext},
        {"31-byte key", smallStorage.left(31), _smallCiphertext},
        {"33-byte key", smallStorage + '\0', _smallCiphertext},
        {"key of another value", largeStorage, _smallCiphertext},
    };
    const long long before = _cas.keyCount().result();
    // One writer serves all cases, so a refusal must also leave it able to judge the next put.
    ContentAddressed::Writer writer = _cas.writer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(writer.put(c.key, c.value, true)), QStringLiteral("key doesn't match value's hash"));
    }
    EXPECT_EQ(_cas.keyCount().result(), before);
    // Several refused puts named the original storage keys; reading both values back shows that
    // the stored ciphertexts were not replaced.
    EXPECT_EQ(_store.get(_smallKey), _small);
    EXPECT_EQ(_store.get(_largeKey), _large);
}

TEST_F(HostileInputTest, ReadingHostileKeysAndCiphertextsNeverCrashes)
{
    // Refused: an empty answer or a RuntimeException, whichever decryption gives.
    enum class Outcome { Empty, Plaintext, Throws, Refused };
    struct Case {
        const char* name;
        // A function, so that planted() stores its bytes only when the case runs and a failure
        // there is reported under the case's name.
        std::function<QByteArray()> key;
        Outcome outcome;
        // The plaintext expected, or the exception's message.
        QByteArray expected;
    };
    const QByteArray smallConvergent = _smallKey.mid(32);
    const QByteArray largeConvergent = _largeKey.mid(32);
    // Has the length of a real convergent key, so the size check lets it pass and the mismatch
    // shows only in decryption.
    const QByteArray wrongConvergent(32, 'w');
    // A cut at 2 * encryptedSegment + 5 leaves a third segment of 5 bytes, and one at
    // encryptedSegment + 1 a second segment of 1 byte; both throw for their size. Dropping the
    // last 7 bytes leaves a longer remnant, which gives an empty answer instead. The flip at
    // encryptedSegment + 77 damages the second segment alone, yet the intact first one must not be
    // returned either.
    const std::vector<Case> cases = {
        {"stored value", [&] { return _smallKey; }, Outcome::Plaintext, _small},
        {"stored large value", [&] { return _largeKey; }, Outcome::Plaintext, _large},
        {"empty key", [&] { return QByteArray(); }, Outcome::Throws, "Illegal key size 0"},
        {"storage key alone", [&] { return _smallKey.left(32); }, Outcome::Throws, "Illegal key size 32"},
        {"63 bytes", [&] { return _smallKey.left(63); }, Outcome::Throws, "Illegal key size 63"},
        {"65 bytes", [&] { return _smallKey + 'x'; }, Outcome::Throws, "Illegal key size 65"},
        {"4096 bytes", [&] { return QByteArray(4096, 'k'); }, Outcome::Throws, "Illegal key size 4096"},
        {"nothing stored", [&] { return QByteArray(64, 'n'); }, Outcome::Empty, {}},
        {"wrong convergent key", [&] { return _smallKey.left(32) + wrongConvergent; }, Outcome::Empty, {}},
        {"wrong convergent key, large", [&] { return _largeKey.left(32) + wrongConvergent; }, Outcome::Empty, {}},
        {"empty value stored", [&] { return planted(QByteArray(), smallConvergent); }, Outcome::Empty, {}},
        {"one byte", [&] { return planted(_smallCiphertext.left(1), smallConvergent); }, Outcome::Empty, {}},
        {"15 bytes", [&] { return planted(_smallCiphertext.left(15), smallConvergent); }, Outcome::Empty, {}},
        {"16 bytes", [&] { return planted(_smallCiphertext.left(16), smallConvergent); }, Outcome::Empty, {}},
        {"cut by one byte", [&] { return planted(_smallCiphertext.chopped(1), smallConvergent); }, Outcome::Empty,
         {}},
        {"one more byte", [&] { return planted(_smallCiphertext + 'x', smallConvergent); }, Outcome::Empty, {}},
        {"flipped tag", [&] { return planted(flipped(_smallCiphertext, 3), smallConvergent); }, Outcome::Empty, {}},
        {"flipped body", [&] { return planted(flipped(_smallCiphertext, 900), smallConvergent); }, Outcome::Empty,
         {}},
        {"large, last segment of 5 bytes",
         [&] { return planted(_largeCiphertext.left(2 * encryptedSegment + 5), largeConvergent); }, Outcome::Throws,
         "Invalid size of encrypted segment"},
        {"large, last segment of a tag only",
         [&] { return planted(_largeCiphertext.left(2 * encryptedSegment + 16), largeConvergent); },
         Outcome::Refused, {}},
        {"large, cut inside the last segment",
         [&] { return planted(_largeCiphertext.chopped(7), largeConvergent); }, Outcome::Empty, {}},
        {"large, one byte past a segment",
         [&] { return planted(_largeCiphertext.left(encryptedSegment + 1), largeConvergent); }, Outcome::Throws,
         "Invalid size of encrypted segment"},
        {"large, damaged middle segment",
         [&] { return planted(flipped(_largeCiphertext, encryptedSegment + 77), largeConvergent); },
         Outcome::Empty, {}},
        {"large ciphertext, small value's convergent key",
         [&] { return _largeKey.left(32) + smallConvergent; }, Outcome::Empty, {}},
        // Cut at a segment boundary, every remaining segment still opens: the
        // storage key is what binds the whole ciphertext, so reading under a
        // key of the cut bytes gives the first segments.
        {"large, cut at a segment boundary",
         [&] { return planted(_largeCiphertext.left(2 * encryptedSegment), largeConvergent); },
         Outcome::Plaintext, _large.left(2 * ConvergentEncryption::segmentSize)},
    };
    TestSupport::LogCapture quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built outside the try block, so that an exception from planting isn't mistaken for the
        // reader's refusal.
        const QByteArray key = c.key();
        std::unique_ptr<EncryptedContentAddressed::ReaderInterface> reader = _store.reader();
        QByteArray result;
        QString thrown;
        try {
            result = reader->get(key);
        } catch (const RuntimeException& e) {
            thrown = e.message();
        }
        switch (c.outcome) {
        case Outcome::Empty:
            EXPECT_EQ(thrown, QString());
            EXPECT_TRUE(result.isEmpty());
            break;
        case Outcome::Plaintext:
            EXPECT_EQ(thrown, QString());
            EXPECT_EQ(result, c.expected);
            break;
        case Outcome::Throws:
            EXPECT_EQ(thrown, QString::fromUtf8(c.expected));
            break;
        // The message is deliberately not checked: after an exception result is still the empty
        // array it started as, so one check covers both permitted endings.
        case Outcome::Refused:
            EXPECT_TRUE(result.isEmpty());
            break;
        }
        // has() goes by the size and the storage half alone. With a wrong convergent key it is
        // true although get() answers empty; for a 63-byte key the size test decides and _cas
        // isn't asked.
        EXPECT_EQ(reader->has(key), key.size() == 64 && _cas.has(key.left(32)).result());
    }
}

} // namespace

} // namespace HostileInputTestLocal
