/*
 * Checks two small records: a head, which puts a set of version ids under a device's signature,
 * and a request that carries a hash. A head is signed by construct, and altered copies of it then
 * show which defects isValid turns down. Both records are also written to Bix and read back, and
 * must come out equal. The text form of a head is pinned to exact strings.
 */
#include "Pylvan/DeviceHead.h"
#include "Pylvan/HeadStateRequest.h"

#include "RecordBytes.h"

#include "Support/LogCapture.h"
#include "Wemba/Util/Utilities.h"

#include <gtest/gtest.h>

namespace {

// Repeated bytes make the short text predictable: three bytes of 0x11 are "ERER" in base64 and
// three of 0x22 are "IiIi".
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
    // The setters work on copies of the good head, so a changed id set still carries the signature
    // made over the old one. In the case of another key over these ids, the signature is
    // relabelled with the expected public key, so only verifying it can tell.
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
    // Capture begins after the table is built, so it sees the isValid calls and not the signing.
    TestSupport::LogCapture log;
    for (const Case& c : invalid)
        EXPECT_FALSE(c.head.isValid()) << c.what;
    // Defects are answers, not events.
    EXPECT_TRUE(log.events().isEmpty()) << qPrintable(log.messages().join("\n"));

    // The ids may be given in any order and still verify after a trip through Bix.
    const DeviceHead back = roundTrip(head);
    EXPECT_EQ(back, head);
    EXPECT_TRUE(back.isValid());
    EXPECT_TRUE(readRecord<DeviceHead>(ModelToBix::convert(head, false), false).isValid());
}

TEST(DeviceHead, ShortText)
{
    const PrivateKey key = PrivateKey::random();
    // The ids go in as idB, idA and come out with idA first, so the text does not depend on the
    // order given.
    const DeviceHead head = DeviceHead::construct(key, {idB, idA});
    const QString tag = key.publicKey().toTag();
    EXPECT_EQ(tag.size(), 8);
    EXPECT_EQ(head.toString(), tag + " -> {" + toBase64Url(idA).left(8) + "," + toBase64Url(idB).left(8) + "}");
    EXPECT_EQ(head.toString(), tag + " -> {ERERERER,IiIiIiIi}");
    EXPECT_EQ(DeviceHead::construct(key, {}).toString(), tag + " -> {}");
    // Without a signature there is no key to make a tag from, so the text starts with the space
    // before the arrow.
    EXPECT_EQ(DeviceHead().toString(), " -> {}");
    // Short ids give what they have.
    EXPECT_EQ(DeviceHead({"ab"}, {}).toString(), " -> {YWI}");
}

TEST(HeadStateRequest, CarriesTheHash)
{
    HeadStateRequest request(QByteArray(32, 'h'));
    EXPECT_EQ(request.uuidHash(), QByteArray(32, 'h'));
    EXPECT_EQ(readRecord<HeadStateRequest>(ModelToBix::convert(request, false), false), request);
    EXPECT_FALSE(request.data()->set(1, QVariant(QByteArray("x"))));
    EXPECT_TRUE(HeadStateRequest().isEmpty());
}
