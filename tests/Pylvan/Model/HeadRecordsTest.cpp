/*
 * Checks the records that describe device heads: a signed set of version ids per device, the
 * request that carries a hash, and the state that bundles heads with extensions. Heads are built
 * with a fresh random key, then altered copy by copy, so each defect is measured against one known
 * good record. States are written to Bix and read back, and the heads and storage peers inside
 * must still verify afterwards. The storage peers are not a field of the state: they are looked up
 * among its extension bytes by name and decoded on request.
 */
#include "Pylvan/Model/DeviceHead.h"
#include "Pylvan/Model/HeadState.h"
#include "Pylvan/Model/HeadStateRequest.h"
#include "Pylvan/Model/PersistentStoragePeers.h"

#include "Pylvan/RecordBytes.h"

#include "Support/LogCapture.h"
#include "Wemba/Model/Extension.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

namespace HeadRecordsTestLocal {

namespace {

// The repeated byte makes the base64url text predictable: 0x11 three times gives "ERER" and 0x22
// three times gives "IiIi". As 0x11 is below 0x22, idA also sorts before idB, which the short text
// test relies on.
const QByteArray idA = QByteArray(64, '\x11');
const QByteArray idB = QByteArray(64, '\x22');

} // namespace

TEST(DeviceHead, ValidOnlyAsSignedOverNonEmptyIds)
{
    const PrivateKey key = PrivateKey::random();
    const DeviceHead head = DeviceHead::construct(key, {idA, idB});
    EXPECT_TRUE(head.isValid());
    EXPECT_EQ(head.versionIds(), Set<QByteArray>({idA, idB}));
    EXPECT_EQ(head.deviceId(), key.publicKey().encode());
    EXPECT_EQ(head.deviceId().size(), 32);
    EXPECT_FALSE(head.signature().timestamp().isNull());

    struct Case {
        const char* what;
        DeviceHead head;
    };
    const PrivateKey other = PrivateKey::random();
    // Most rows copy the valid head and replace one part, leaving the signature stale or unusable.
    // The rows built with construct() and key are properly signed, so only the rule against an
    // empty set or an empty id can refuse them. In the row of another key over these ids, the ids
    // and the public key both look right and only the signature bytes come from elsewhere, so a
    // check of the key field alone would miss it.
    const std::vector<Case> invalid{
        {"empty head", DeviceHead()},
        {"an id added", DeviceHead(head).versionIds({idA, idB, QByteArray(64, '\x33')})},
        {"an id removed", DeviceHead(head).versionIds({idA})},
        {"an id changed", DeviceHead(head).versionIds({idA, QByteArray(64, '\x23')})},
        {"empty id set", DeviceHead::construct(key, {})},
        {"an empty id", DeviceHead::construct(key, {idA, QByteArray()})},
        {"unsigned", DeviceHead(head).signature(Signature())},
        {"another key's signature over another record",
         DeviceHead(head).signature(DeviceHead::construct(other, {idA}).signature())},
        {"another key over these ids", DeviceHead(head).signature(Signature::sign(DeviceHead({idA, idB}, {}), other)
                                                                        .publicKey(key.publicKey().encode()))},
        {"a 31-byte key", DeviceHead(head).signature(Signature(head.signature()).publicKey(head.deviceId().left(31)))},
    };
    // The capture has to exist before the loop, since it is there to show that the isValid() calls
    // log nothing.
    TestSupport::LogCapture log;
    for (const Case& c : invalid)
        EXPECT_FALSE(c.head.isValid()) << c.what;
    // Defects are answers, not events.
    EXPECT_TRUE(log.events().isEmpty()) << qPrintable(log.messages().join("\n"));

    // The ids may be given in any order and still verify after a trip through Bix.
    const DeviceHead back = roundTrip(head);
    // Equality here also shows that the copies edited in the table above left the original head
    // untouched.
    EXPECT_EQ(back, head);
    EXPECT_TRUE(back.isValid());
    // The second form passes false to both the writer and the reader; the two flags have to agree
    // for the bytes to be read the way they were written.
    EXPECT_TRUE(readRecord<DeviceHead>(ModelToBix::convert(head, false), false).isValid());
}

TEST(DeviceHead, ShortText)
{
    const PrivateKey key = PrivateKey::random();
    // The ids are handed over as idB, idA, yet the text lists idA first, because the set is walked
    // in ascending byte order and not in the order given.
    const DeviceHead head = DeviceHead::construct(key, {idB, idA});
    const QString tag = key.publicKey().toTag();
    EXPECT_EQ(tag.size(), 8);
    EXPECT_EQ(head.toString(), tag + " -> {" + toBase64Url(idA).left(8) + "," + toBase64Url(idB).left(8) + "}");
    // The literal pins the encoding itself, which the line above cannot do because it uses the
    // same helper. Each id is cut to its first 8 characters, and "ab" further down yields just
    // "YWI", without padding.
    EXPECT_EQ(head.toString(), tag + " -> {ERERERER,IiIiIiIi}");
    EXPECT_EQ(DeviceHead::construct(key, {}).toString(), tag + " -> {}");
    EXPECT_EQ(DeviceHead().toString(), " -> {}");
    // Short ids give what they have.
    EXPECT_EQ(DeviceHead({"ab"}, {}).toString(), " -> {YWI}");
}

TEST(HeadStateRequest, CarriesTheHash)
{
    HeadStateRequest request(QByteArray(32, 'h'));
    EXPECT_EQ(request.uuidHash(), QByteArray(32, 'h'));
    EXPECT_EQ(readRecord<HeadStateRequest>(ModelToBix::convert(request, false), false), request);
    // The hash is the only field set here, and index 1 is refused with false instead of being
    // stored or throwing.
    EXPECT_FALSE(request.data()->set(1, QVariant(QByteArray("x"))));
    EXPECT_TRUE(HeadStateRequest().isEmpty());
}

namespace {

// Wraps a value as a complete Extension document, the form in which a state holds its extensions:
// as encoded bytes, not as objects.
QByteArray extensionElement(const QString& name, const QByteArray& value)
{
    return ModelToBix::convert(Extension(name, value, 0), true);
}

PersistentStoragePeer storagePeer(const PrivateKey& key, qint64 enabled)
{
    // The signature starts out empty and sign() comes last, because it covers the uuid and the
    // enabled value; a later change to either would invalidate the entry.
    PersistentStoragePeer peer(QByteArray(16, 'u'), enabled, Signature(), {});
    peer.sign(key);
    return peer;
}

} // namespace

TEST(HeadState, EmptyStateAndRoundTrip)
{
    const HeadState empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_TRUE(empty.terminatedMember().isEmpty());
    // A member that was never set still comes back as a record of its own type, so callers can
    // read it without testing for a null store first.
    EXPECT_EQ(empty.terminatedMember().constData()->typeId(), AccessControlListMember::Type);
    EXPECT_TRUE(empty.persistentStoragePeers().isEmpty());

    const PrivateKey a = PrivateKey::random();
    const PrivateKey b = PrivateKey::random();
    // Both devices list idA, so the heads differ by signer and by id set; the two must stay
    // separate entries in the set, as the size check below confirms.
    const HeadState state(QByteArray(32, 'h'),
                          {DeviceHead::construct(a, {idA}), DeviceHead::construct(b, {idA, idB})},
                          AccessControlListMember(), {extensionElement("LazySync", "")});
    const HeadState back = roundTrip(state);
    EXPECT_EQ(back, state);
    EXPECT_EQ(back.deviceHeads().size(), 2);
    for (const DeviceHead& head : back.deviceHeads())
        EXPECT_TRUE(head.isValid());
    // As an RPC payload too.
    EXPECT_EQ(readRecord<HeadState>(ModelToBix::convert(state, false), false), state);
    // The store is reached through a temporary copy, since state is const. Index 4 is refused,
    // while index 1 holds the device heads as a list of two.
    EXPECT_FALSE(HeadState(state).data()->set(4, QVariant(QByteArray())));
    EXPECT_EQ(HeadState(state).data()->get(1).toList().size(), 2);
}

TEST(HeadState, PersistentStoragePeersFromTheExtension)
{
    const PrivateKey first = PrivateKey::random();
    const PrivateKey second = PrivateKey::random();
    // One entry is enabled, one is not, and neither is checked here.
    PersistentStoragePeer unsignedEntry(QByteArray(16, 'u'), 7, Signature(), {});
    const Set<PersistentStoragePeer> entries{storagePeer(first, 1), storagePeer(second, 0)};
    const QByteArray peers = extensionElement(HeadState::persistentStoragePeersExtension(),
                                              ModelToBix::convert(PersistentStoragePeers(entries), true));
    const QByteArray unsignedPeers = extensionElement(
        HeadState::persistentStoragePeersExtension(), ModelToBix::convert(PersistentStoragePeers({unsignedEntry}), true));
    const QByteArray lazySync = extensionElement("LazySync", "");
    // The content is a proper peer set and only the name differs from the one looked up, so a
    // match by content or by a similar name would show up as a wrong result.
    const QByteArray otherName = extensionElement("persistentStoragePeers", ModelToBix::convert(PersistentStoragePeers(entries), true));
    // A peer set with no Extension around it: it decodes as a record, but not as the record type
    // the walk is looking for.
    const QByteArray notAnExtension = ModelToBix::convert(PersistentStoragePeers(entries), true);
    const QByteArray garbage = QByteArray::fromHex("ffffffff");
    // The value of the named extension does not decode: it sorts before the
    // real one (its length byte is smaller) and ends the walk.
    const QByteArray brokenValue = extensionElement(HeadState::persistentStoragePeersExtension(), "broken");
    // The last case depends on this order. If the real extension came first, the walk would find
    // it and never reach the broken one, and the expected empty result would be wrong.
    ASSERT_LT(brokenValue, peers);

    struct Case {
        const char* what;
        Set<QByteArray> extensions;
        Set<PersistentStoragePeer> expected;
    };
    // Entries are returned as stored: the unsigned one with enabled 7 comes back although
    // isValid() would refuse it, so callers have to validate for themselves. In the last case
    // peers is written first, but the set sorts it behind brokenValue.
    const std::vector<Case> cases{
        {"no extensions", {}, {}},
        {"the extension among others", {lazySync, garbage, notAnExtension, otherName, peers}, entries},
        {"unvalidated entries", {unsignedPeers}, {unsignedEntry}},
        {"foreign and undecodable only", {lazySync, garbage, notAnExtension, otherName}, {}},
        {"the first named extension does not decode", {peers, brokenValue}, {}},
    };
    for (const Case& c : cases) {
        HeadState state;
        state.extensions(c.extensions);
        const Set<PersistentStoragePeer> found = state.persistentStoragePeers();
        EXPECT_EQ(found, c.expected) << c.what;
        // The same answer after the state travelled.
        EXPECT_EQ(roundTrip(state).persistentStoragePeers(), c.expected) << c.what;
    }
    HeadState state;
    state.extensions({lazySync, peers});
    const Set<PersistentStoragePeer> found = state.persistentStoragePeers();
    // The size is asserted first because the loop below would pass without checking anything if
    // the set were empty.
    ASSERT_EQ(found.size(), 2);
    // Validity survives two layers of encoding, the peer set and the extension around it, for the
    // disabled entry as well as the enabled one.
    for (const PersistentStoragePeer& entry : found)
        EXPECT_TRUE(entry.isValid());
}

} // namespace HeadRecordsTestLocal
