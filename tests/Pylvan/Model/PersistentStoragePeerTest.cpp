/*
 * Checks the signed statement by which a key declares itself a storage peer, and the set that
 * collects such statements. A statement is filled in first and signed last; isValid() then
 * requires both a matching signature and an enabled value of 0 or 1. The set is sent through Bix
 * and its entries are compared and verified one by one. Some checks write to the record's store by
 * field index to show which values it refuses.
 */
#include "Pylvan/Model/PersistentStoragePeer.h"
#include "Pylvan/Model/PersistentStoragePeers.h"

#include "Pylvan/RecordBytes.h"

#include "Support/LogCapture.h"
#include "Support/Thrown.h"

#include <gtest/gtest.h>

namespace PersistentStoragePeerTestLocal {

namespace {

PersistentStoragePeer signedPeer(const PrivateKey& key, qint64 enabled)
{
    PersistentStoragePeer peer(QByteArray(16, 'u'), enabled, Signature(), {});
    // The signature covers the fields as they are at this moment, so the uuid and the enabled
    // value have to be in place already.
    peer.sign(key);
    return peer;
}

} // namespace

TEST(PersistentStoragePeer, ValidOnlyAsSignedWithEnabledZeroOrOne)
{
    const PrivateKey key = PrivateKey::random();
    const PersistentStoragePeer on = signedPeer(key, 1);
    const PersistentStoragePeer off = signedPeer(key, 0);
    EXPECT_TRUE(on.isValid());
    EXPECT_TRUE(off.isValid());
    EXPECT_EQ(on.peer(), key.publicKey());

    // Signing again replaces the signature, whatever it was.
    PersistentStoragePeer resigned = on;
    // This signature belongs to no real signing, so the copy turns invalid; sign() then overwrites
    // the key and the signature bytes together.
    resigned.signature(Signature(QDateTime::currentDateTimeUtc(), QByteArray(32, 'x'), QByteArray(96, 'y'), {}));
    EXPECT_FALSE(resigned.isValid());
    resigned.sign(key);
    EXPECT_TRUE(resigned.isValid());

    struct Case {
        const char* what;
        PersistentStoragePeer peer;
    };
    // The rows fall into two groups. Enabled 2, enabled -1 and the missing uuid are signed after
    // being set, so their signatures match and only the rules on values can refuse them. The
    // edited copies of "on" hold acceptable values, 0 for instance, but no longer match what was
    // signed.
    const std::vector<Case> invalid{
        {"empty", PersistentStoragePeer()},
        {"enabled 2, signed", signedPeer(key, 2)},
        {"enabled -1, signed", signedPeer(key, -1)},
        {"no uuid, signed", [&] {
             PersistentStoragePeer p;
             p.enabled(1);
             p.sign(key);
             return p;
         }()},
        {"uuid edited", PersistentStoragePeer(on).projectUuid(QByteArray(16, 'v'))},
        {"enabled edited", PersistentStoragePeer(on).enabled(0)},
        {"extension added", PersistentStoragePeer(on).extensions({Extension("x", "y", 0)})},
        {"unsigned", PersistentStoragePeer(on).signature(Signature())},
        {"a 33-byte key", PersistentStoragePeer(on).signature(
                              Signature(on.signature()).publicKey(key.publicKey().encode() + 'x'))},
    };
    TestSupport::LogCapture log;
    for (const Case& c : invalid)
        EXPECT_FALSE(c.peer.isValid()) << c.what;
    // An invalid statement is reported through the return value alone, without a log entry.
    EXPECT_TRUE(log.events().isEmpty()) << qPrintable(log.messages().join("\n"));
}

TEST(PersistentStoragePeer, PeerOfAnUnsignedStatementThrows)
{
    // peer() builds a public key from the bytes in the signature. An unsigned statement has none,
    // so the size check throws; callers should test isValid() before asking for the peer.
    const auto thrown = TestSupport::thrownMessage([] { (void)PersistentStoragePeer().peer(); });
    EXPECT_EQ(thrown, "Invalid size byte array for public key");
}

TEST(PersistentStoragePeer, SetRoundTripsEntryForEntry)
{
    EXPECT_TRUE(PersistentStoragePeers().isEmpty());
    EXPECT_TRUE(PersistentStoragePeers().entries().isEmpty());
    EXPECT_TRUE(PersistentStoragePeers(Set<PersistentStoragePeer>()).isEmpty());

    const PrivateKey first = PrivateKey::random();
    const PrivateKey second = PrivateKey::random();
    PersistentStoragePeer withExtension(QByteArray(16, 'u'), 1, Signature(), {Extension("note", "value", 0)});
    // Signed after the extension was added, so the entry verifies after the round trip only if the
    // extension travels unchanged.
    withExtension.sign(second);
    const PersistentStoragePeers peers({signedPeer(first, 1), withExtension});
    ASSERT_EQ(peers.entries().size(), 2);

    const PersistentStoragePeers back = roundTrip(peers);
    EXPECT_EQ(back, peers);
    ASSERT_EQ(back.entries().size(), 2);
    // The keys are random, so the order of the entries is not known in advance. Collecting the
    // signers in a set compares them without relying on it.
    Set<QByteArray> signers;
    for (const PersistentStoragePeer& entry : back.entries()) {
        EXPECT_TRUE(peers.entries().contains(entry));
        EXPECT_TRUE(entry.isValid());
        signers.insert(entry.peer().encode());
    }
    EXPECT_EQ(signers, Set<QByteArray>({first.publicKey().encode(), second.publicKey().encode()}));

    // The enabled field takes what converts to a signed 64-bit integer.
    PersistentStoragePeer p;
    // The store accepts -1 even though isValid() refuses it: the range is a matter of validity,
    // not of storage. Lists are stricter, as a single element that is not an Extension makes set()
    // return false.
    EXPECT_TRUE(p.data()->set(1, QVariant(qlonglong(-1))));
    EXPECT_EQ(p.enabled(), -1);
    EXPECT_FALSE(p.data()->set(3, QVariantList{QVariant(QByteArray("not an extension"))}));
    EXPECT_FALSE(p.data()->set(4, QVariant(1)));
}

} // namespace PersistentStoragePeerTestLocal
