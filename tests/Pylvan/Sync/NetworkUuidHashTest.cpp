// The network uuid hash: its fixed values, its direction, the receive check,
// the refusal of bad input, the bounded cache and the agreement of two
// processes.
#include "Pylvan/Sync/NetworkUuidHash.h"

#include "Pylvan/Constants.h"
#include "Pylvan/Sync/NetworkUuidHashCache.h"
#include "Support/ChildProcess.h"
#include "Support/LogCapture.h"

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Logging/LogEvent.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <vector>

namespace NetworkUuidHashTestLocal {

namespace {

PeerKey keyFromHex(const char* hex)
{
    return PublicKey::from(QByteArray::fromHex(hex));
}

// The public keys of the Ed25519 seeds of 32 bytes 01 and 32 bytes 02.
const char* const firstKeyHex = "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c";
const char* const secondKeyHex = "8139770ea87d175f56a35466c34c7ecccb8d8a91b4ee37a25df60f5b8fc9b394";

QByteArray uuid(char fill)
{
    return QByteArray(16, fill);
}

} // namespace

// Pinned: a device of another build that names a project differently never
// agrees with this one on any project.
TEST(NetworkUuidHash, GoldenVectors)
{
    const PeerKey a = keyFromHex(firstKeyHex);
    const PeerKey b = keyFromHex(secondKeyHex);
    const QByteArray project = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    struct Case {
        PeerKey sender;
        PeerKey receiver;
        QByteArray uuid;
        QByteArray expected;
    };
    const std::vector<Case> cases{
        {a, b, project, "32721ddd285fecb1c622aaf736482cb430a31ba38ba93692d993d8fd71b8613b"},
        {b, a, project, "dfbaf0e8d794ec5f53f8e33e901f67554432e21500ab5e2fef6d838e40ad23f3"},
        {a, b, "x", "b6a64c49aef0b09d679347317c5b7adb990c7ef2da499b70663d9b5dc410b6f5"},
        {a, a, project, "bca2823f8c2bd08a3bac932ae292778cf915092bdded86e1311cefb826d23365"},
    };
    const QByteArray key(PylvanConstants::networkUuidHashKey, int(sizeof PylvanConstants::networkUuidHashKey));
    for (const Case& c : cases) {
        // Twice: computed, then from the cache.
        EXPECT_EQ(NetworkUuidHash::hash(c.sender, c.receiver, c.uuid).toHex(), c.expected);
        EXPECT_EQ(NetworkUuidHash::hash(c.sender, c.receiver, c.uuid).toHex(), c.expected);
        // The construction: Keccak-256 of the key, the two raw keys and the
        // uuid, nothing between them.
        EXPECT_EQ(QCryptographicHash::hash(key + c.sender.encode() + c.receiver.encode() + c.uuid,
                                           QCryptographicHash::Keccak_256)
                      .toHex(),
                  c.expected);
    }
}

TEST(NetworkUuidHash, DirectionAndReceiveCheck)
{
    const PeerKey a = PrivateKey::random().publicKey();
    const PeerKey b = PrivateKey::random().publicKey();
    const QByteArray project = uuid('p');

    const QByteArray ab = NetworkUuidHash::hash(a, b, project);
    EXPECT_EQ(ab.size(), 32);
    EXPECT_EQ(NetworkUuidHash::hash(a, b, project), ab);
    EXPECT_NE(NetworkUuidHash::hash(b, a, project), ab);
    EXPECT_NE(NetworkUuidHash::hash(a, b, uuid('q')), ab);

    // A's view and B's view hold the same two hashes in opposite members.
    const NetworkUuidHash onA(a, b, project);
    const NetworkUuidHash onB(b, a, project);
    EXPECT_EQ(onA.hashForSend(), ab);
    EXPECT_EQ(onA.hashForSend(), onB.hashForReceive());
    EXPECT_EQ(onA.hashForReceive(), onB.hashForSend());
    EXPECT_EQ(onA.remote(), b);
    EXPECT_EQ(onB.remote(), a);

    // On A, only what B sends passes.
    EXPECT_TRUE(onA.validHashForReceive(onB.hashForSend()));
    EXPECT_FALSE(onA.validHashForReceive(onA.hashForSend()));
    EXPECT_FALSE(onA.validHashForReceive(onB.hashForSend().left(31)));
    EXPECT_FALSE(onA.validHashForReceive(onB.hashForSend() + '\0'));
    EXPECT_FALSE(onA.validHashForReceive(QByteArray()));
    for (int i : {0, 17, 31}) {
        QByteArray flipped = onB.hashForSend();
        flipped[i] = char(flipped[i] ^ 0x01);
        EXPECT_FALSE(onA.validHashForReceive(flipped)) << i;
    }
    // Another project, or a third device, does not pass either.
    EXPECT_FALSE(onA.validHashForReceive(NetworkUuidHash::hash(b, a, uuid('q'))));
    EXPECT_FALSE(onA.validHashForReceive(NetworkUuidHash::hash(PrivateKey::random().publicKey(), a, project)));
}

TEST(NetworkUuidHash, EqualityAndOrder)
{
    const PeerKey a = PrivateKey::random().publicKey();
    const PeerKey b = PrivateKey::random().publicKey();
    const NetworkUuidHash first(a, b, uuid('1'));
    const NetworkUuidHash again(a, b, uuid('1'));
    EXPECT_TRUE(first == again);
    EXPECT_FALSE(first != again);
    EXPECT_FALSE(first < again);
    EXPECT_FALSE(again < first);

    const NetworkUuidHash other(a, b, uuid('2'));
    const NetworkUuidHash reversed(b, a, uuid('1'));
    EXPECT_FALSE(first == other);
    EXPECT_FALSE(first == reversed);
    // A strict order that follows the send hashes' unsigned bytes.
    for (const NetworkUuidHash& x : {first, other, reversed}) {
        for (const NetworkUuidHash& y : {first, other, reversed}) {
            if (x == y)
                continue;
            EXPECT_NE(x < y, y < x);
            EXPECT_EQ(x < y, x.hashForSend().toHex() < y.hashForSend().toHex());
        }
    }
}

// Bad input is no error for the caller: random bytes that match nothing,
// never cached, and one Bug line per call naming which check failed.
TEST(NetworkUuidHash, InvalidInputGivesRandomBytesAndABugLine)
{
    const PeerKey a = PrivateKey::random().publicKey();
    const PeerKey b = PrivateKey::random().publicKey();
    // 32 bytes that are not a point of the curve.
    const PeerKey malformed = PublicKey::from(QByteArray(32, '\xff'));
    ASSERT_FALSE(malformed.isValid());
    struct Case {
        const char* name;
        PeerKey sender;
        PeerKey receiver;
        QByteArray uuid;
        bool uuidEmpty;
        bool receiverValid;
        bool senderValid;
    };
    const std::vector<Case> cases{
        {"empty uuid", a, b, QByteArray(), true, true, true},
        {"unset sender", PeerKey(), b, uuid('u'), false, true, false},
        {"unset receiver", a, PeerKey(), uuid('u'), false, false, true},
        {"malformed receiver", a, malformed, uuid('u'), false, false, true},
        {"nothing valid", PeerKey(), PeerKey(), QByteArray(), true, false, false},
    };
    const std::size_t cached = NetworkUuidHash::cache().size();
    for (const Case& c : cases) {
        TestSupport::LogCapture capture;
        const QByteArray first = NetworkUuidHash::hash(c.sender, c.receiver, c.uuid);
        const QByteArray second = NetworkUuidHash::hash(c.sender, c.receiver, c.uuid);
        EXPECT_EQ(first.size(), 32) << c.name;
        EXPECT_EQ(second.size(), 32) << c.name;
        EXPECT_NE(first, second) << c.name;
        ASSERT_EQ(capture.count(Severity::Bug), 2) << c.name;
        const LogEvent event = capture.events().front();
        EXPECT_EQ(event.message(), "NetworkUuidHash input is invalid. Returning random bytes.") << c.name;
        EXPECT_EQ(event.variables.value("uuid.isEmpty()").toBool(), c.uuidEmpty) << c.name;
        EXPECT_EQ(event.variables.value("receiver.isValid()").toBool(), c.receiverValid) << c.name;
        EXPECT_EQ(event.variables.value("sender.isValid()").toBool(), c.senderValid) << c.name;
    }
    EXPECT_EQ(NetworkUuidHash::cache().size(), cached);

    // A value built from bad input accepts nothing its peer computes.
    const NetworkUuidHash broken(a, PeerKey(), uuid('u'));
    EXPECT_FALSE(broken.validHashForReceive(NetworkUuidHash::hash(b, a, uuid('u'))));
}

// The process-wide cache holds at most 100000 inputs; the least recently
// used go first, and an evicted input hashes to the same bytes again.
TEST(NetworkUuidHash, CacheIsBoundedAndEvictionKeepsResults)
{
    NetworkUuidHashCache& cache = NetworkUuidHash::cache();
    ASSERT_EQ(cache.capacity(), 100000u);
    const PeerKey a = PrivateKey::random().publicKey();
    const PeerKey b = PrivateKey::random().publicKey();
    auto input = [&](quint32 i) {
        QByteArray id(16, '\0');
        for (int byte = 0; byte < 4; ++byte)
            id[byte] = char(i >> (8 * byte));
        return id;
    };
    auto cacheKey = [&](const QByteArray& id) { return a.encode() + b.encode() + id; };

    const QByteArray firstHash = NetworkUuidHash::hash(a, b, input(0));
    const QByteArray secondHash = NetworkUuidHash::hash(a, b, input(1));
    const quint32 total = 100000 + 1;
    for (quint32 i = 2; i <= total; ++i) {
        NetworkUuidHash::hash(a, b, input(i));
        // Keeps input 1 the most recently used, so that input 0 goes first.
        if (i == 50000) {
            EXPECT_EQ(NetworkUuidHash::hash(a, b, input(1)), secondHash);
        }
    }
    EXPECT_EQ(cache.size(), 100000u);
    EXPECT_FALSE(cache.contains(cacheKey(input(0))));
    EXPECT_TRUE(cache.contains(cacheKey(input(1))));
    EXPECT_FALSE(cache.contains(cacheKey(input(2))));
    EXPECT_TRUE(cache.contains(cacheKey(input(total))));

    EXPECT_EQ(NetworkUuidHash::hash(a, b, input(0)), firstHash);
    EXPECT_TRUE(cache.contains(cacheKey(input(0))));
    EXPECT_EQ(cache.size(), 100000u);
}

// Prints hash(sender, receiver, uuid) of the hex arguments.
TEST_CHILD(networkUuidHashChild)
{
    if (args.size() != 3)
        return 2;
    const QByteArray hash = NetworkUuidHash::hash(PublicKey::from(QByteArray::fromHex(args[0].toLatin1())),
                                                  PublicKey::from(QByteArray::fromHex(args[1].toLatin1())),
                                                  QByteArray::fromHex(args[2].toLatin1()));
    printf("%s\n", hash.toHex().constData());
    return 0;
}

TEST(NetworkUuidHash, TwoProcessesAgree)
{
    const PeerKey a = PrivateKey::random().publicKey();
    const PeerKey b = PrivateKey::random().publicKey();
    const QByteArray project = PrivateKey::random().publicKey().encode().left(16);
    const QStringList args{QString::fromLatin1(a.encode().toHex()), QString::fromLatin1(b.encode().toHex()),
                           QString::fromLatin1(project.toHex())};
    const TestSupport::ChildResult child = TestSupport::runChild("networkUuidHashChild", args);
    ASSERT_TRUE(child.exited) << child.err.constData();
    ASSERT_EQ(child.exitCode, 0) << child.err.constData();
    EXPECT_EQ(child.out.trimmed(), NetworkUuidHash::hash(a, b, project).toHex());
    EXPECT_NE(child.out.trimmed(), NetworkUuidHash::hash(b, a, project).toHex());
}

} // namespace NetworkUuidHashTestLocal
