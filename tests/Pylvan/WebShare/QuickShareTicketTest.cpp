// The quick-share ticket: written by its author and read back against the
// project database, its refusals in the order of its checks, the readers that
// need no project, the expiry instant, and the byte layout a stored ticket of
// another client pins.
#include "QuickShareFixture.h"
#include "QuickShareGoldenTicket.h"

#include "Pylvan/Project/ProjectSettings.h"
#include "Support/Thrown.h"
#include "Wemba/Cryptography/Hash.h"
#include "Wemba/Cryptography/SymmetricKey.h"

#include <gtest/gtest.h>


namespace QuickShareTicketTestLocal {

using QuickShareTesting::binaryJson;
using QuickShareTesting::envelopeOf;
using QuickShareTesting::payloadOf;
using QuickShareTesting::signedTicket;
using TestSupport::thrownMessage;

class QuickShareTicketTest : public QuickShareTesting::QuickShareTest {};

TEST_F(QuickShareTicketTest, RoundTripOnTheAuthor)
{
    const QDateTime expiry = QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch() + 3600123, Qt::UTC);
    const QDateTime before = QDateTime::currentDateTimeUtc();
    // The expiry is handed over in another zone, two hours ahead of UTC. It is still the same
    // instant, so the checks below can compare with the UTC value.
    const QByteArray bytes = QuickShareTicket::generate(database().deviceKey(), project(), "/docs/plan ä.txt",
                                                        expiry.toOffsetFromUtc(7200));
    const QuickShareTicket read = QuickShareTicket::deserialize(bytes, database());

    EXPECT_EQ(read.author(), administrator);
    EXPECT_EQ(read.filePath(), "/docs/plan ä.txt");
    EXPECT_EQ(read.projectUuid(), uuid);
    // Together with the next check this puts the creation time between the start of the test and
    // now, with one millisecond of tolerance at the lower end.
    EXPECT_GE(read.creationDate(), before.addMSecs(-1));
    EXPECT_LE(read.creationDate(), QDateTime::currentDateTimeUtc());
    // The expiry, to the millisecond, whatever the zone it was given in.
    EXPECT_FALSE(read.isExpired(expiry));
    // The limit is inclusive: at the expiry instant itself the ticket is still valid, and one
    // millisecond later it is not.
    EXPECT_TRUE(read.isExpired(expiry.addMSecs(1)));

    // The filter lists who may read the project, so the facilitator is left out. The static
    // readers further down must get the same filter and author from the bytes alone, without a
    // database.
    const PeerFilter filter = read.peerFilter();
    EXPECT_TRUE(filter.contains(administrator));
    EXPECT_TRUE(filter.contains(participant));
    EXPECT_TRUE(filter.contains(observer));
    EXPECT_FALSE(filter.contains(facilitator));
    EXPECT_EQ(QuickShareTicket::peerFilter(bytes), filter);
    EXPECT_EQ(QuickShareTicket::author(bytes), administrator);

    // A second ticket for the same file draws another salt.
    const QJsonArray first = payloadOf(bytes);
    const QJsonArray second = payloadOf(ticket("/docs/plan ä.txt"));
    // Entry 4 is the salt and entry 3 the project's uuid hashed with it. A fresh salt changes
    // both, so two tickets of one project do not show a common value in entry 3.
    EXPECT_NE(first.at(4).toString(), second.at(4).toString());
    EXPECT_NE(first.at(3).toString(), second.at(3).toString());
}

TEST_F(QuickShareTicketTest, RefusalsInTheOrderOfTheChecks)
{
    const PrivateKey& author = database().deviceKey();
    const QByteArray good = ticket("/a.txt");
    const QJsonArray envelope = envelopeOf(good);
    const QJsonArray payload = payloadOf(good);
    // The signature covers these decoded bytes, not their base64 text, so the helpers that sign
    // again must sign this form.
    const QByteArray payloadBytes = fromBase64Url(envelope.at(0).toString());

    // Replaces one entry and leaves the signature alone, so a changed payload or key no longer
    // fits it.
    auto withEnvelopeEntry = [&](int index, const QJsonValue& value) {
        QJsonArray changed = envelope;
        changed[index] = value;
        return binaryJson(changed);
    };
    // Replaces one payload entry and signs the result again with the author's key. The signature
    // check passes, and the refusal comes from the check of that entry.
    auto withPayloadEntry = [&](int index, const QJsonValue& value) {
        QJsonArray changed = payload;
        changed[index] = value;
        return signedTicket(changed, author);
    };
    QByteArray flipped = payloadBytes;
    // Flips the lowest bit of the middle byte: the length stays the same and only the signature
    // can tell.
    flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x01);
    const PrivateKey stranger = PrivateKey::random();

    // The counterpart of a swapped key: entry 2 still names the author, but the signature comes
    // from another device.
    auto signedBy = [&](const PrivateKey& key) {
        QJsonArray changed = envelope;
        changed[1] = toBase64Url(key.sign(payloadBytes));
        return binaryJson(changed);
    };
    const QByteArray text("plain text");
    // The text is properly signed by the author, so the envelope is accepted and only reading the
    // payload fails.
    const QByteArray textPayload = binaryJson(QJsonArray{toBase64Url(text), toBase64Url(author.sign(text)),
                                                         toBase64Url(author.publicKey().encode())});
    // Uses the ticket's own salt with a different 16-byte uuid. The hash has the right form and
    // length but belongs to no project in the database.
    const QByteArray otherProjectHash =
        Hash(fromBase64Url(payload.at(4).toString()), 32, false).hash(QByteArray(16, 'u'));

    // envelopeRefused: the readers that need no project refuse it too, with
    // the same message; otherwise they read the author and the filter.
    struct Case {
        const char* what;
        QByteArray bytes;
        QString message;
        bool envelopeRefused;
    };
    // The rows follow the order of the checks: the envelope's form, its key, the signature, the
    // payload's form and version, the two dates, and then the project. The row without an
    // expiration time shows this order, as its payload ends after the creation time and lacks the
    // project too, yet the expiration date is what gets reported.
    const Case cases[] = {
        {"no bytes", QByteArray(), "Invalid json document.", true},
        {"no binary json", QByteArray("not a ticket at all, just some text"), "Invalid json document.", true},
        {"a JSON object as envelope", binaryJson(QJsonObject{{"a", 1}}), "Invalid size byte array for public key",
         true},
        {"a short key", withEnvelopeEntry(2, toBase64Url(QByteArray(31, 'k'))),
         "Invalid size byte array for public key", true},
        {"a flipped payload byte", withEnvelopeEntry(0, toBase64Url(flipped)), "Invalid signature.", true},
        {"another device's key", withEnvelopeEntry(2, toBase64Url(stranger.publicKey().encode())),
         "Invalid signature.", true},
        {"a signature by another device", signedBy(stranger), "Invalid signature.", true},
        {"a payload that is no binary json", textPayload, "Invalid json document.", false},
        {"version 2", withPayloadEntry(0, 2), "Invalid json document.", false},
        {"version as text", withPayloadEntry(0, "3"), "Invalid json document.", false},
        {"creation time as a number", withPayloadEntry(1, double(QDateTime::currentMSecsSinceEpoch())),
         "Invalid creation date.", false},
        {"creation time with trailing text", withPayloadEntry(1, payload.at(1).toString() + "x"),
         "Invalid creation date.", false},
        {"expiration time as a number", withPayloadEntry(2, double(QDateTime::currentMSecsSinceEpoch())),
         "Invalid expiration date.", false},
        {"expiration time missing", signedTicket(QJsonArray{3, payload.at(1)}, author), "Invalid expiration date.",
         false},
        {"a project this device does not have", withPayloadEntry(3, toBase64Url(otherProjectHash)),
         "Project not found.", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrownMessage([&] { QuickShareTicket::deserialize(c.bytes, database()); }), c.message) << c.what;
        if (c.envelopeRefused) {
            EXPECT_EQ(thrownMessage([&] { QuickShareTicket::author(c.bytes); }), c.message) << c.what;
            EXPECT_EQ(thrownMessage([&] { QuickShareTicket::peerFilter(c.bytes); }), c.message) << c.what;
        } else {
            EXPECT_EQ(QuickShareTicket::author(c.bytes), administrator) << c.what;
            EXPECT_NO_THROW(QuickShareTicket::peerFilter(c.bytes)) << c.what;
        }
    }
    // A path that does not decrypt is the empty path, and a filter that does
    // not read is an invalid one: neither is an error.
    const QuickShareTicket garbled =
        QuickShareTicket::deserialize(withPayloadEntry(5, toBase64Url(QByteArray(40, 'x'))), database());
    EXPECT_EQ(garbled.filePath(), QString());
    // Signed again with only six entries, so the seventh, the filter, is missing while everything
    // needed to find the project and decrypt the path is there.
    const QuickShareTicket unfiltered = QuickShareTicket::deserialize(signedTicket(
        QJsonArray{payload.at(0), payload.at(1), payload.at(2), payload.at(3), payload.at(4), payload.at(5)},
        author), database());
    EXPECT_EQ(unfiltered.filePath(), "/a.txt");
    EXPECT_FALSE(unfiltered.peerFilter().isValid());
    // A payload with nothing but a version still gives an invalid filter and no exception: the
    // static reader does not ask for the dates or the project.
    EXPECT_FALSE(QuickShareTicket::peerFilter(signedTicket(QJsonArray{3}, author)).isValid());
}

// Another device's project: the ticket still names its author and readers.
TEST_F(QuickShareTicketTest, AProjectThisDeviceDoesNotHoldStillGivesAuthorAndFilter)
{
    const QByteArray bytes = ticket("/a.txt");
    // Read before `close()`, because the directory is needed afterwards to delete the project.
    const QString path = descriptor->path();
    // The project goes: this device no longer holds it.
    close();
    ASSERT_TRUE(QDir(path).removeRecursively());
    open();
    ASSERT_NO_FATAL_FAILURE(loadAndWait());
    // Makes sure that the project is really gone, so that the refusal below has the intended
    // cause.
    ASSERT_EQ(database().projectDescriptorByUuid(uuid), nullptr);

    EXPECT_EQ(thrownMessage([&] { QuickShareTicket::deserialize(bytes, database()); }), "Project not found.");
    EXPECT_EQ(QuickShareTicket::author(bytes), administrator);
    const PeerFilter filter = QuickShareTicket::peerFilter(bytes);
    EXPECT_TRUE(filter.contains(participant));
    EXPECT_FALSE(filter.contains(facilitator));
}

// A device that holds the project but not its content key cannot read the
// path.
TEST_F(QuickShareTicketTest, AProjectWithoutItsContentKey)
{
    const QByteArray bytes = ticket("/a.txt");
    const QString path = descriptor->path();
    close();
    {
        // The inner block ends the life of this settings object before the database is opened
        // again on the same directory.
        ProjectSettings settings(QDir(path), _hub.privateKey());
        ASSERT_TRUE(settings.remove("contentPrivateKey"));
    }
    open();
    ASSERT_NO_FATAL_FAILURE(loadAndWait());
    ProjectDescriptor* reopened = database().projectDescriptorByUuid(uuid);
    ASSERT_NE(reopened, nullptr);
    // The project must have been loaded despite the missing key; otherwise the messages below
    // could come from a project that is not there.
    ASSERT_TRUE(reopened->project());
    EXPECT_EQ(thrownMessage([&] { QuickShareTicket::deserialize(bytes, database()); }),
              "Content key required bot not set.");
    EXPECT_EQ(thrownMessage([&] { QuickShareTicket::generate(database().deviceKey(), reopened->project(), "/a.txt",
                                                             QDateTime::currentDateTimeUtc()); }),
              "Content key required bot not set.");
}

// A ticket written by another client of the format: its envelope, its
// payload's seven entries and their types, read by this code, and the layout
// of a ticket written here matching it entry by entry.
TEST(QuickShareGoldenTicket, LayoutOfAStoredTicket)
{
    const QByteArray bytes = QByteArray::fromHex(QuickShareGolden::ticketHex);
    const QJsonArray envelope = envelopeOf(bytes);
    ASSERT_EQ(envelope.size(), 3);
    for (const QJsonValue& value : envelope)
        EXPECT_TRUE(value.isString());
    // Unpadded base64url takes 4 characters for 3 bytes: 128 characters hold a 96-byte signature
    // entry, and the 43 of the next entry hold the 32-byte key.
    EXPECT_EQ(envelope.at(1).toString().size(), 128);
    EXPECT_EQ(envelope.at(2).toString().size(), 43);
    // Written again, the layers give the same bytes.
    EXPECT_EQ(binaryJson(envelope), bytes);
    const QByteArray payloadBytes = fromBase64Url(envelope.at(0).toString());
    const QJsonArray payload = QuickShareTesting::binaryJsonArray(payloadBytes);
    // The payload must also survive reading and writing byte for byte, since the signature was
    // made over exactly these bytes.
    EXPECT_EQ(binaryJson(payload), payloadBytes);

    ASSERT_EQ(payload.size(), 7);
    EXPECT_TRUE(payload.at(0).isDouble());
    EXPECT_EQ(payload.at(0).toInt(), 3);
    // Both times are compared as text: the format stores milliseconds as decimal strings, while
    // the version in entry 0 is a number.
    EXPECT_EQ(payload.at(1).toString(), QuickShareGolden::creationMs);
    EXPECT_EQ(payload.at(2).toString(), QuickShareGolden::expirationMs);
    const QByteArray salt = fromBase64Url(payload.at(4).toString());
    // Eleven characters of unpadded base64url are an 8-byte salt.
    EXPECT_EQ(payload.at(4).toString().size(), 11);
    EXPECT_EQ(fromBase64Url(payload.at(3).toString()),
              Hash(salt, 32, false).hash(QByteArray::fromHex(QuickShareGolden::projectUuidHex)));
    const SymmetricKey contentKey(QByteArray::fromHex(QuickShareGolden::contentKeyHex));
    EXPECT_EQ(QString::fromUtf8(contentKey.decrypt(fromBase64Url(payload.at(5).toString()))),
              QString::fromUtf8(QuickShareGolden::path));

    const PublicKey author = PublicKey::fromBase64(QLatin1String(QuickShareGolden::authorKey));
    EXPECT_EQ(QuickShareTicket::author(bytes), author);
    const PeerFilter filter = QuickShareTicket::peerFilter(bytes);
    for (const char* reader : QuickShareGolden::readerKeys)
        EXPECT_TRUE(filter.contains(PublicKey::fromBase64(QLatin1String(reader)))) << reader;
}

TEST_F(QuickShareTicketTest, WrittenLikeTheStoredTicket)
{
    const QJsonArray golden = QuickShareTesting::binaryJsonArray(
        fromBase64Url(envelopeOf(QByteArray::fromHex(QuickShareGolden::ticketHex)).at(0).toString()));
    // This path is 14 bytes long, which fixes the size of the encrypted entry checked at the end
    // at 46 bytes.
    const QByteArray bytes = ticket("/docs/plan.txt");
    const QJsonArray envelope = envelopeOf(bytes);
    const QJsonArray payload = payloadOf(bytes);
    ASSERT_EQ(envelope.size(), 3);
    EXPECT_EQ(envelope.at(1).toString().size(), 128);
    EXPECT_EQ(envelope.at(2).toString().size(), 43);
    ASSERT_EQ(payload.size(), golden.size());
    // Values differ between the two tickets, so only the JSON types are compared here, the filter
    // in the last entry included.
    for (int i = 0; i < payload.size(); ++i)
        EXPECT_EQ(payload.at(i).type(), golden.at(i).type()) << i;
    for (int i : {1, 2}) {
        bool decimal = false;
        payload.at(i).toString().toLongLong(&decimal);
        EXPECT_TRUE(decimal) << i;
    }
    // The salt and the salted hash have fixed lengths whatever the project, so their texts must be
    // as long as those of the stored ticket.
    for (int i : {3, 4})
        EXPECT_EQ(payload.at(i).toString().size(), golden.at(i).toString().size()) << i;
    // The path's ciphertext: a 16-byte nonce, the path, a 16-byte tag.
    EXPECT_EQ(fromBase64Url(payload.at(5).toString()).size(), 16 + 14 + 16);
}

} // namespace QuickShareTicketTestLocal
