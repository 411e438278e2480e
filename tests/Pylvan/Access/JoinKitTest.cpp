/*
 * Fixes the sealed form of a join kit and the rules for judging an opened one. Sealing produces an
 * entry addressed to one public key; searching a set of entries by that key returns the part
 * behind the address, and opening turns this part back into a kit. The result of the search is
 * therefore the input of opening, and the offsets used in the tests follow from that layout.
 * Validity and format are separate questions: the first looks at the kit's own fields, the second
 * at its extensions.
 */
#include "Pylvan/Access/JoinKit.h"

#include "Pylvan/RecordBytes.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Model/Extension.h"

#include <gtest/gtest.h>

namespace JoinKitTestLocal {

namespace {

using TestSupport::LogCapture;
using TestSupport::thrownMessage;

// Fills the fields with different letters and lengths, so that a round trip which lost or swapped
// one of them would not compare equal.
JoinKit sampleKit()
{
    ProjectVersionObject root;
    root.uuid(QByteArray(16, 'u'));
    root.infoHash(QByteArray(64, 'i'));
    return JoinKit(root, "acl bytes", ProjectVersionInfo("Project", "about", {}, QByteArray(64, 'r')),
                   QByteArray(32, 'c'), QByteArray(32, 'm'), {JoinKit::dataVersionExtension(1)});
}

class JoinKitTest : public ::testing::Test {
protected:
    void SetUp() override { Cryptography::init(); }
    const PrivateKey recipient = PrivateKey::random();
};

TEST_F(JoinKitTest, AnEntryIsPrefixRecipientEphemeralKeyNonceAndBox)
{
    const JoinKit kit = sampleKit();
    // The size of the record with its type identifier, since this is the form that gets sealed.
    const int n = ModelToBix::convert(kit, true).size();
    const QByteArray first = kit.asEncryptedExtension(recipient.publicKey());
    const QByteArray second = kit.asEncryptedExtension(recipient.publicKey());
    // 112 is 8 bytes of prefix, 32 of recipient key, 32 of ephemeral key, 24 of nonce and the 16
    // bytes by which the box exceeds its content. The slices below start at the sums of these: 8,
    // 40 and 72.
    ASSERT_EQ(first.size(), 112 + n);
    EXPECT_EQ(second.size(), first.size());
    EXPECT_TRUE(first.startsWith("joinKit:"));
    EXPECT_EQ(first.mid(8, 32), recipient.publicKey().encode());
    // A fresh ephemeral key and nonce every time.
    EXPECT_NE(first.mid(40, 32), second.mid(40, 32));
    EXPECT_NE(first.mid(72, 24), second.mid(72, 24));
    EXPECT_NE(first, second);

    for (const QByteArray& entry : {first, second}) {
        const QByteArray found = JoinKit::fromExtensions({entry}, recipient.publicKey());
        // The search drops prefix and recipient, 8 + 32 = 40 bytes, so that the result begins with
        // the ephemeral key.
        EXPECT_EQ(found, entry.mid(40));
        EXPECT_EQ(JoinKit::open(found, recipient, recipient.publicKey()), kit);
    }
    EXPECT_EQ(roundTrip(kit), kit);
    EXPECT_EQ(JoinKit::TypeIdentifier.toHex(), "fd7105a9b798d9c25eb997e3806f91b4");
    EXPECT_EQ(JoinKit::objectInfo().name(), "JoinKit");
}

TEST_F(JoinKitTest, FindingSkipsWhatIsNotAddressedToTheRecipient)
{
    const PrivateKey other = PrivateKey::random();
    const JoinKit kit = sampleKit();
    const QByteArray mine = kit.asEncryptedExtension(recipient.publicKey());
    // Besides the wanted entry the set holds two of other kinds, a kit for someone else, and one
    // with the right prefix that is too short to contain a recipient key. None of them may raise
    // an error or hide the match.
    const Set<QByteArray> mixed{"StrippedACL:whatever", JoinKit::dataVersionExtension(1),
                                kit.asEncryptedExtension(other.publicKey()), mine, "joinKit:short"};
    EXPECT_EQ(JoinKit::fromExtensions(mixed, recipient.publicKey()), mine.mid(40));
    EXPECT_TRUE(JoinKit::fromExtensions({}, recipient.publicKey()).isEmpty());
    EXPECT_TRUE(JoinKit::fromExtensions({kit.asEncryptedExtension(other.publicKey())}, recipient.publicKey()).isEmpty());
    // The bare prefix with the key is found and yields what a miss yields.
    EXPECT_TRUE(JoinKit::fromExtensions({"joinKit:" + recipient.publicKey().encode()}, recipient.publicKey()).isEmpty());
    // Several entries for one recipient: always the same one, each opening.
    const QByteArray again = kit.asEncryptedExtension(recipient.publicKey());
    const QByteArray chosen = JoinKit::fromExtensions({mine, again}, recipient.publicKey());
    EXPECT_EQ(chosen, JoinKit::fromExtensions({again, mine}, recipient.publicKey()));
    EXPECT_EQ(JoinKit::open(chosen, recipient, recipient.publicKey()), kit);
}

TEST_F(JoinKitTest, OpeningRefusesForeignKeysAndDamagedEntries)
{
    const PrivateKey other = PrivateKey::random();
    const QByteArray found =
        JoinKit::fromExtensions({sampleKit().asEncryptedExtension(recipient.publicKey())}, recipient.publicKey());
    // open receives the recipient's public key next to the private one and refuses a pair that
    // does not belong together, which gives a clearer message than a failed decryption.
    EXPECT_EQ(thrownMessage([&] { JoinKit::open(found, other, recipient.publicKey()); }),
              "Invitation key does not match the join kit's recipient.");
    // The first 32 bytes are the ephemeral key; 31 are one too few to read it.
    EXPECT_EQ(thrownMessage([&] { JoinKit::open(found.left(31), recipient, recipient.publicKey()); }),
              "Invalid size byte array for public key");
    QByteArray damaged = found;
    // The last byte lies within the box, so flipping its lowest bit leaves the keys and the nonce
    // intact and makes only the authentication fail.
    damaged[damaged.size() - 1] = char(damaged.at(damaged.size() - 1) ^ 1);
    EXPECT_EQ(thrownMessage([&] { JoinKit::open(damaged, recipient, recipient.publicKey()); }),
              "Could not decrypt message");
    // 71 bytes leave 39 after the ephemeral key. Nonce and box overhead alone take 24 + 16 = 40,
    // so this is the longest input that is still too small.
    EXPECT_EQ(thrownMessage([&] { JoinKit::open(found.left(71), recipient, recipient.publicKey()); }),
              "box is too small for encrypted data");
    // A sealed record of another type opens to the empty kit.
    const PrivateKey ephemeral = PrivateKey::random();
    // Built by hand in the layout that open expects: the ephemeral public key, then the encrypted
    // record. Decryption succeeds, and only the type identifier inside differs.
    const QByteArray foreign = ephemeral.publicKey().encode() +
                               ephemeral.encrypt(recipient.publicKey(), ModelToBix::convert(Extension("a", "b", 0), true));
    EXPECT_EQ(JoinKit::open(foreign, recipient, recipient.publicKey()), JoinKit());
}

TEST_F(JoinKitTest, OnlyAccessControlBytesMakeAKitValid)
{
    LogCapture capture;
    EXPECT_FALSE(JoinKit().isValid());
    EXPECT_TRUE(capture.contains(Severity::Bug, "Join kit is empty."));
    // Cleared so that the count at the end covers only the later calls. The kit with just a
    // metadata key is invalid too, but it is not wholly empty and so must not log a bug.
    capture.clear();
    EXPECT_FALSE(JoinKit().metadataKey(QByteArray(32, 'm')).isValid());
    EXPECT_TRUE(JoinKit().accessControl("acl").isValid());
    EXPECT_TRUE(sampleKit().isValid());
    EXPECT_EQ(capture.count(Severity::Bug), 0);
}

TEST_F(JoinKitTest, TheFormatEntriesAreReadOrRefused)
{
    // The name has 28 characters; the refusal quotes only the first 20, "AVeryLongExtensionNa".
    const QByteArray unknownMandatory =
        ModelToBix::convert(Extension("AVeryLongExtensionNameIndeed", "x", 1), true);
    const QByteArray unknownOptional = ModelToBix::convert(Extension("Later", "x", 0), true);
    const QByteArray badChunker = JoinKit::chunkingExtension("{not json");
    // The chunker's own message is fetched by provoking the same error directly, so the expected
    // text does not repeat its wording.
    const QString chunkerMessage = thrownMessage([] { StreamChunker chunker(QByteArray("{not json")); });
    // An empty refusal marks a row that must be readable; dataVersion is compared only for those,
    // hence the 0 in the others. A kit without entries counts as version 1. The version text must
    // be a plain number in range: "1a", "-1" and a 20-digit value beyond 64 bits fail alike.
    const struct {
        Set<QByteArray> extensions;
        QString refusal;
        unsigned dataVersion;
    } cases[] = {
        {{}, "", 1},
        {{JoinKit::dataVersionExtension(1)}, "", 1},
        {{JoinKit::dataVersionExtension(1), unknownOptional}, "", 1},
        {{JoinKit::dataVersionExtension(2)}, "Unsupported data version. Received v2, our max is v1.", 0},
        {{ModelToBix::convert(Extension("DataVersion", "1a", 0), true)},
         "Failed to get data version from JoinKit extension.", 0},
        {{ModelToBix::convert(Extension("DataVersion", "-1", 0), true)},
         "Failed to get data version from JoinKit extension.", 0},
        {{ModelToBix::convert(Extension("DataVersion", "99999999999999999999", 0), true)},
         "Failed to get data version from JoinKit extension.", 0},
        {{unknownMandatory}, "Unsupported extension found in JoinKit: AVeryLongExtensionNa", 0},
        {{badChunker}, "Unsupported chunking configuration found in JoinKit: " + chunkerMessage, 0},
        {{"not a record"}, "Malformed extension in JoinKit", 0},
        {{ModelToBix::convert(Extension(), true)}, "Malformed extension in JoinKit", 0},
    };
    for (const auto& c : cases) {
        JoinKit kit = sampleKit();
        kit.extensions(c.extensions);
        SCOPED_TRACE(c.refusal.toStdString());
        if (c.refusal.isEmpty()) {
            const JoinKit::Format format = kit.format();
            EXPECT_EQ(format.dataVersion, c.dataVersion);
            // Without a chunking entry the format falls back to this configuration.
            EXPECT_EQ(format.contentChunker.configuration(), StreamChunker(4096, 32768, 1).configuration());
        } else {
            // Every refusal is a RuntimeException, also one the chunker
            // raised as a ConfigurationException.
            EXPECT_THROW(kit.format(), RuntimeException);
            EXPECT_EQ(thrownMessage([&] { kit.format(); }), c.refusal);
        }
    }
    // The mandatory flag follows the data version.
    const auto flag = [](unsigned version) {
        return readRecord<Extension>(JoinKit::dataVersionExtension(version), true);
    };
    EXPECT_EQ(flag(1), Extension("DataVersion", "1", 0));
    // Version 2 is marked mandatory. As the table shows, a reader refuses a mandatory entry it
    // does not know but passes over an optional one, so the flag keeps older readers from ignoring
    // the change.
    EXPECT_EQ(flag(2), Extension("DataVersion", "2", 1));

    JoinKit kit = sampleKit();
    // A chunking entry that can be parsed replaces the default configuration.
    kit.extensions({JoinKit::dataVersionExtension(1), JoinKit::chunkingExtension("RollingHash:LargeChunks")});
    EXPECT_EQ(kit.format().contentChunker.configuration(),
              StreamChunker(QByteArray("RollingHash:LargeChunks")).configuration());
}

} // namespace

} // namespace JoinKitTestLocal
