/*
 * Holds a sponge to the Keccak-256 byte stream of its seed followed by what it absorbed, and the
 * permutation to known states after 24 and 12 rounds. Qt's hash supplies the first 32 bytes,
 * pinned values cover what Qt has no counterpart for, and a second sponge fed the same input
 * covers longer streams. Absorbing and squeezing move a sponge's position, so the later tests copy
 * it first and compare where copies, forks, moves and assignments go on from.
 */
#include "Wemba/Cryptography/KeccakF1600.h"
#include "Wemba/Cryptography/Sponge.h"

#include "Support/ChildProcess.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <csignal>

namespace SpongeTestLocal {

namespace {
QByteArray keccak256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Keccak_256);
}

// Byte i is (7 * i + 3) mod 256: 3, 10, 17, and 6 again below the top at i = 37. As 7 is odd, 256
// bytes in a row are distinct, so a shifted or swapped block shows.
QByteArray pattern(int n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        bytes[i] = static_cast<char>((i * 7 + 3) & 0xff);
    return bytes;
}

QByteArray seed32()
{
    QByteArray seed(32, Qt::Uninitialized);
    for (int i = 0; i < 32; ++i)
        seed[i] = static_cast<char>(i);
    return seed;
}

QByteArray squeezeHex(Sponge& sponge, unsigned n)
{
    return sponge.squeeze(n).toHex();
}
} // namespace

TEST(KeccakF1600, FullPermutationOfTheZeroState)
{
    unsigned char state[200] = {};
    // True runs the full 24 rounds, false the last 12, as the next test pins. Eight bytes are the
    // state's first 64-bit lane.
    KeccakF1600::keccup(state, true);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(state), 8).toHex(), QByteArray("e7dde140798f25f1"));
}

TEST(KeccakF1600, TwelveRoundsOfTheZeroStateAreTheLastTwelve)
{
    // Keccak-p[1600, 12] (rounds 12 to 23) of the zero state, from an independent reference.
    const QByteArray expected = QByteArray::fromHex(
        "1786a7b938545e8e1ed059f2506acdd9351fa952c6e7b887c5e0e4cd67e09310455ad9f290ab33b0451adda8722fa7e0"
        "9c2f6714aa8037c51d075100f547dd3ecc8a170c311da3b3a0aa5792a586b5799bf9b1b33d7c4abc93678ae663408768"
        "66250e2e33036c5cda30f0b90212aa9c9f7acf2b789a3b5f2379ae61e0c136e5ec873cb718b6e96dc28a9170f1d1be2a"
        "b724edda53bdab6a5ae12e2c6a41c1bfaf5209b936e0cfc6d76070dc17365045e47a9fc2b21156627a64302cdb7136d4"
        "1ca02c22760dfdcf");
    // fromHex() skips characters that are not hex digits, so a damaged literal would come out
    // shorter without any error.
    ASSERT_EQ(expected.size(), 200);
    unsigned char state[200] = {};
    KeccakF1600::keccup(state, false);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(state), 200).toHex(), expected.toHex());
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(state), 16).toHex(), QByteArray("1786a7b938545e8e1ed059f2506acdd9"));
}

TEST(Sponge, EmptySeedIsKeccak256OfTheSubmission)
{
    // The flag true lets a null seed through; with false, a seed of 31 bytes is an assertion.
    // Nothing absorbed means the hash of the empty message.
    Sponge empty(QByteArray(), true);
    EXPECT_EQ(squeezeHex(empty, 32), QByteArray("c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"));
    Sponge abc(QByteArray(), true);
    abc.absorb(QByteArray("abc"));
    EXPECT_EQ(squeezeHex(abc, 32), QByteArray("4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"));
    // SHA3-256's padding would give another value.
    Sponge sha3Check(QByteArray(), true);
    EXPECT_NE(sha3Check.squeeze(32), QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha3_256));
}

TEST(Sponge, AgreesWithQtAroundBlockBoundaries)
{
    // A block is 136 bytes, (1600 - 512) / 8 for a 256-bit Keccak. At 135 one byte is left for
    // both ends of the padding, at 136 the padding needs a block of its own, and 271 to 273 repeat
    // this one block on.
    for (int n : {1, 135, 136, 137, 271, 272, 273, 1000, 5000}) {
        const QByteArray data = pattern(n);
        Sponge sponge(QByteArray(), true);
        sponge.absorb(data);
        EXPECT_EQ(sponge.squeeze(32).toHex(), keccak256(data).toHex()) << n;

        // Absorbed in two pieces: the same as one absorb.
        Sponge pieces(QByteArray(), true);
        // The cut at n / 3 leaves an empty first piece for n = 1, and for 1000 falls at byte 333,
        // 61 bytes into the third block.
        pieces.absorb(data.left(n / 3));
        pieces.absorb(data.mid(n / 3));
        EXPECT_EQ(pieces.squeeze(32).toHex(), keccak256(data).toHex()) << n;
    }
}

TEST(Sponge, SeedIsAbsorbedFirstWhateverTheSizeFlag)
{
    Sponge strict(seed32(), false);
    Sponge loose(seed32(), true);
    strict.absorb(QByteArray("message"));
    loose.absorb(QByteArray("message"));
    const QByteArray expected = keccak256(seed32() + "message");
    EXPECT_EQ(strict.squeeze(32).toHex(), expected.toHex());
    EXPECT_EQ(loose.squeeze(32).toHex(), expected.toHex());
}

TEST(Sponge, SqueezingContinuesTheStream)
{
    Sponge once(seed32(), false);
    Sponge twice(seed32(), false);
    // 300 bytes take three output blocks, with edges at 136 and 272. The last piece below starts
    // at byte 64 and crosses both.
    const QByteArray long_ = once.squeeze(300);
    QByteArray pieces = twice.squeeze(32);
    pieces += twice.squeeze(32);
    pieces += twice.squeeze(236);
    EXPECT_EQ(pieces.toHex(), long_.toHex());
    EXPECT_EQ(long_.left(32), keccak256(seed32()));
}

TEST(Sponge, AbsorbAfterSqueezeRestartsAtOffsetZeroWithoutPermutation)
{
    // Values from an independent reference of the sponge.
    Sponge sponge(seed32(), false);
    sponge.absorb(QByteArray("abc"));
    EXPECT_EQ(squeezeHex(sponge, 10), QByteArray("61c4cad738dbed2a2b1e"));
    // After a squeeze this byte starts a new message on the state as it stands, so the value still
    // depends on the seed and "abc"; a sponge reset to empty would give another.
    sponge.absorb(QByteArray("\x42"));
    EXPECT_EQ(squeezeHex(sponge, 10), QByteArray("79abede531deac15df4e"));

    Sponge block(QByteArray(), true);
    block.absorb(QByteArray(136, '\0'));
    EXPECT_EQ(keccak256(block.squeeze(200)).toHex(),
              QByteArray("fa25739fccc9014b5881d26fec1ee038a0d0289a8fe515f3601ba32856074422"));
}

TEST(Sponge, CopiesForkTheTranscript)
{
    Sponge original(seed32(), false);
    original.absorb(QByteArray("shared"));
    Sponge fork(original);
    fork.absorb(QByteArray("fork"));
    // If the copy shared its state with the original, that state would take "fork" twice and the
    // second squeeze would continue the first, so the two results would differ.
    original.absorb(QByteArray("fork"));
    EXPECT_EQ(fork.squeeze(32), original.squeeze(32));
    Sponge assigned(QByteArray(), true);
    // The original has given 32 bytes by now, and assignment must carry that position over: both
    // squeeze bytes 32 to 47.
    assigned = original;
    EXPECT_EQ(assigned.squeeze(16), original.squeeze(16));
}

TEST(Sponge, HeldOpenSpongesGiveTheSameStream)
{
    Sponge plain(seed32(), false);
    Sponge held(seed32(), false, Sponge::heldOpen);
    const QByteArray message(300, 'm');
    plain.absorb(message);
    held.absorb(message);
    // With 32 + 300 bytes absorbed, the sponge stands 60 bytes into its third block, so both
    // copies must take the unfinished block along.
    Sponge heldCopy(held, Sponge::heldOpen);
    Sponge closedCopy(held);
    const QByteArray expected = plain.squeeze(200);
    EXPECT_EQ(held.squeeze(200), expected);
    EXPECT_EQ(heldCopy.squeeze(200), expected);
    EXPECT_EQ(closedCopy.squeeze(200), expected);
}

TEST(Sponge, SqueezeIntIsBigEndianAndClearForgetsTheSeed)
{
    Sponge a(seed32(), false);
    Sponge b(seed32(), false);
    const QByteArray bytes = a.squeeze(8);
    // The first byte squeezed ends up highest: 01 02 would give 0x0102, or 258. Without the cast
    // to unsigned char, a negative char would extend its sign over the higher bytes.
    quint64 expected = 0;
    for (char c : bytes)
        expected = (expected << 8) | static_cast<unsigned char>(c);
    EXPECT_EQ(b.squeezeInt<quint64>(), expected);

    Sponge cleared(seed32(), false);
    cleared.squeeze(5);
    cleared.clear();
    cleared.absorb(QByteArray("abc"));
    EXPECT_EQ(cleared.squeeze(32), keccak256("abc"));
}

// runChild() starts this body by its name in a separate process, because a failed assertion ends
// the process. Reaching the return means the 31-byte seed was accepted, and the parent test fails.
TEST_CHILD(spongeWithShortSeed)
{
    Sponge sponge(QByteArray(31, 'x'), false);
    return 0;
}

TEST(Sponge, ShortSeedWhereThirtyTwoBytesAreRequiredIsAnAssertion)
{
    const TestSupport::ChildResult result = TestSupport::runChild(QStringLiteral("spongeWithShortSeed"));
    EXPECT_TRUE(result.signaled && result.signal == SIGABRT) << result.err.toStdString();
}

TEST(Sponge, ForkWithDataIsACopyThatAbsorbedIt)
{
    // Sources absorbing at offset 0, inside a block and at its end, and one
    // squeezing (a fork then starts a new message over the squeezed bytes).
    const int absorbed[] = {0, 5, 136};
    const int forkData[] = {0, 1, 32, 300};
    for (const bool squeezing : {false, true}) {
        for (const int before : absorbed) {
            Sponge source(seed32(), true);
            source.absorb(pattern(before));
            if (squeezing)
                source.squeeze(10);
            for (const int n : forkData) {
                Sponge copy(source);
                copy.absorb(pattern(n));
                Sponge fork(source, pattern(n));
                EXPECT_EQ(fork.squeeze(150), copy.squeeze(150)) << before << " " << n << " " << squeezing;
            }
        }
    }
}

// squeezeCopy gives what squeezing a copy gives and leaves the sponge where it
// was, for every kind of sponge and wherever its state stands; copies and
// forks of a sponge with a scratch state carry the state alone.
TEST(Sponge, SqueezeCopyGivesACopysStreamAndLeavesTheSponge)
{
    enum Kind { Plain, HeldOpen, Scratch, HeldOpenScratch };
    const auto make = [](Kind kind) {
        switch (kind) {
        case Plain:
            return Sponge(seed32(), false);
        case HeldOpen:
            return Sponge(seed32(), false, Sponge::heldOpen);
        case Scratch:
            return Sponge(seed32(), false, Sponge::withScratch);
        // Leaving the switch here gives the lambda a return on every path without a default label,
        // so the compiler can still warn about an unhandled kind.
        case HeldOpenScratch:
            break;
        }
        return Sponge(seed32(), false, Sponge::heldOpen, Sponge::withScratch);
    };
    for (const Kind kind : {Plain, HeldOpen, Scratch, HeldOpenScratch}) {
        for (const int before : {0, 5, 135, 136, 300}) {
            for (const bool squeezing : {false, true}) {
                SCOPED_TRACE(testing::Message() << kind << " " << before << " " << squeezing);
                Sponge sponge = make(kind);
                sponge.absorb(pattern(before));
                if (squeezing)
                    sponge.squeeze(20);
                Sponge untouched(sponge);
                EXPECT_FALSE(untouched.hasScratch());
                EXPECT_EQ(sponge.hasScratch(), kind == Scratch || kind == HeldOpenScratch);
                // Both lengths must start at the same byte. After 20 squeezed bytes, the first
                // call gives bytes 20 to 51 and the second 20 to 319.
                for (const unsigned n : {32u, 300u}) {
                    QByteArray copied(int(n), '\0');
                    sponge.squeezeCopy(reinterpret_cast<unsigned char*>(copied.data()), n);
                    EXPECT_EQ(copied, Sponge(untouched).squeeze(n)) << n;
                }
                Sponge fork(sponge, pattern(7));
                untouched.absorb(pattern(7));
                EXPECT_FALSE(fork.hasScratch());
                EXPECT_EQ(fork.squeeze(64), Sponge(untouched).squeeze(64));
                // Two squeezeCopy() calls and a fork have gone before; the streams agree only if
                // none of them moved the sponge.
                sponge.absorb(pattern(7));
                EXPECT_EQ(sponge.squeeze(200), untouched.squeeze(200));
            }
        }
    }
}

TEST(Sponge, AssignmentCopiesInPlaceIntoOpenAndClosedStates)
{
    Sponge source(seed32(), false);
    source.absorb(pattern(200));
    source.squeeze(7);
    Sponge expected(source);
    // The copy goes on after the 7 squeezed bytes, so this is bytes 7 to 70, and the copy then
    // stands at 71.
    const QByteArray stream = expected.squeeze(64);

    Sponge closed(QByteArray(), true);
    Sponge held(QByteArray(), true, Sponge::heldOpen);
    closed = source;
    held = source;
    EXPECT_EQ(closed.squeeze(64), stream);
    EXPECT_EQ(held.squeeze(64), stream);
    // The source is not advanced by being copied.
    EXPECT_EQ(source.squeeze(64), stream);

    // A move takes the state over; from a state held open it copies.
    Sponge plainSource(expected);
    Sponge heldSource(expected, Sponge::heldOpen);
    // Bytes 71 to 102, squeezed from a temporary; both moved sponges must go on from there.
    const QByteArray next = Sponge(expected).squeeze(32);
    Sponge movedPlain(std::move(plainSource));
    Sponge movedHeld(std::move(heldSource));
    EXPECT_EQ(movedPlain.squeeze(32), next);
    EXPECT_EQ(movedHeld.squeeze(32), next);
}

} // namespace SpongeTestLocal
