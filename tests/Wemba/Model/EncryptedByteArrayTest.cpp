/*
 * Checks a record that holds one value encrypted separately for each of several readers. setValue
 * makes one addressed box per reader key and stores the creator's public key; decrypted looks for
 * the box addressed to the given private key's public half and opens it. The tests also put
 * hand-made elements into the record, to reach states that setValue does not produce. Failures
 * show in two ways, as an exception or as a log entry, so several tests watch the log through a
 * LogCapture.
 */
#include "Wemba/Model/EncryptedByteArray.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

namespace EncryptedByteArrayTestLocal {

namespace {
class EncryptedByteArrayTest : public ::testing::Test {
protected:
    void SetUp() override { Cryptography::init(); }

    // GoogleTest builds a new fixture for each test, so no two tests share these keys. The
    // outsider is left out of readers() on purpose.
    const PrivateKey creator = PrivateKey::random();
    const PrivateKey reader1 = PrivateKey::random();
    const PrivateKey reader2 = PrivateKey::random();
    const PrivateKey reader3 = PrivateKey::random();
    const PrivateKey outsider = PrivateKey::random();

    Set<PublicKey> readers() const
    {
        return Set<PublicKey>{reader1.publicKey(), reader2.publicKey(), reader3.publicKey()};
    }
};

const QByteArray value("the invitation");
} // namespace

TEST_F(EncryptedByteArrayTest, EveryReaderAndNoOneElse)
{
    EncryptedByteArray record;
    record.setValue(value, creator, readers());
    EXPECT_EQ(record.encryptedDatas().size(), 3);
    EXPECT_EQ(record.creatorPublicKey(), creator.publicKey());
    for (const PrivateKey* reader : {&reader1, &reader2, &reader3}) {
        EXPECT_EQ(record.decrypted(*reader), value);
        EXPECT_TRUE(record.hasKey(reader->publicKey()));
    }
    // A box is 40 bytes longer than its content: the 14 bytes of value give 54.
    for (const AddressedEncryptedByteArray& element : record.encryptedDatas())
        EXPECT_EQ(element.encryptedData().size(), value.size() + 40);
    EXPECT_EQ(record.publicKeys(), readers());
    EXPECT_TRUE(record.isValid());
    EXPECT_FALSE(record.isEmpty());

    // Created after the successful calls, so it counts what follows. The single error comes from
    // decrypted; hasKey answers false without logging one.
    TestSupport::LogCapture capture;
    EXPECT_FALSE(record.hasKey(outsider.publicKey()));
    // A reader without a box gets an empty array and a logged error, not an exception. A caller
    // can't tell this result from an encrypted empty value by the bytes alone.
    const QByteArray nothing = record.decrypted(outsider);
    EXPECT_TRUE(nothing.isEmpty());
    EXPECT_EQ(capture.count(Severity::Error), 1);
    EXPECT_TRUE(capture.contains(Severity::Error, "PublicKey not found in EncryptedByteArray."));
}

TEST_F(EncryptedByteArrayTest, SettingAgainGivesFreshBoxesAndDropsOldReaders)
{
    EncryptedByteArray record;
    record.setValue(value, creator, readers());
    const Set<AddressedEncryptedByteArray> first = record.encryptedDatas();
    record.setValue(value, creator, readers());
    EXPECT_EQ(record.encryptedDatas().size(), 3);
    // The value, creator and readers are the same, yet encryption gives different bytes each time.
    // The loop goes further than this comparison: not one of the old boxes is reused.
    EXPECT_NE(record.encryptedDatas(), first);
    for (const AddressedEncryptedByteArray& element : record.encryptedDatas())
        EXPECT_FALSE(first.contains(element));

    // The new readers replace the old ones and are not merged with them, so reader2 loses access
    // to this record.
    record.setValue(value, creator, Set<PublicKey>{reader1.publicKey()});
    EXPECT_EQ(record.encryptedDatas().size(), 1);
    EXPECT_FALSE(record.hasKey(reader2.publicKey()));

    record.setValue(value, creator, Set<PublicKey>());
    // Emptiness goes by the boxes alone: the creator's key is set and the record still counts as
    // empty.
    EXPECT_TRUE(record.isEmpty());
    EXPECT_TRUE(record.isValid());
    EXPECT_FALSE(record.creatorPublicKey().isEmpty());
}

TEST_F(EncryptedByteArrayTest, FailedSetValueLeavesTheRecordAsItWas)
{
    EncryptedByteArray record;
    record.setValue(value, creator, readers());
    const EncryptedByteArray before = record;
    Set<PublicKey> withBadKey = readers();
    // 1 + 31 = 32 bytes, which from() accepts; the exception has to come from setValue. The good
    // readers in the same set may already have been handled by then.
    withBadKey.insert(PublicKey::from(QByteArray::fromHex("02") + QByteArray(31, '\0')));
    // Value, creator and readers all differ from the stored ones, so a partial update of any of
    // them would show in the comparison with before.
    EXPECT_THROW(record.setValue(QByteArray("new value"), PrivateKey::random(), withBadKey), RuntimeException);
    EXPECT_EQ(record, before);
    EXPECT_EQ(record.decrypted(reader1), value);
}

TEST_F(EncryptedByteArrayTest, EmptyRecordThrowsInsteadOfLogging)
{
    TestSupport::LogCapture capture;
    // A record without boxes throws, unlike one that has boxes but none for this reader, which
    // logs an error and returns an empty array.
    EXPECT_THROW(EncryptedByteArray().decrypted(reader1), RuntimeException);
    EXPECT_FALSE(capture.contains(Severity::Error, "PublicKey not found in EncryptedByteArray."));
    EXPECT_TRUE(EncryptedByteArray().isEmpty());
    EXPECT_TRUE(EncryptedByteArray().isValid());
}

TEST_F(EncryptedByteArrayTest, DamagedBoxThrows)
{
    EncryptedByteArray record;
    record.setValue(value, creator, Set<PublicKey>{reader1.publicKey()});
    AddressedEncryptedByteArray element = record.encryptedDatas().someElement();
    QByteArray box = element.encryptedData();
    // Flips a single bit inside the 54-byte box. The cast is there because ^ yields an int.
    box[30] = static_cast<char>(box[30] ^ 1);
    element.encryptedData(box);
    // The element is a copy, so the changed box takes effect once it is put back into the record.
    record.encryptedDatas(Set<AddressedEncryptedByteArray>{element});
    EXPECT_THROW(record.decrypted(reader1), RuntimeException);
}

TEST_F(EncryptedByteArrayTest, DuplicateAndMalformedReaderKeys)
{
    EncryptedByteArray record;
    record.setValue(value, creator, Set<PublicKey>{reader1.publicKey()});
    Set<AddressedEncryptedByteArray> elements = record.encryptedDatas();
    // A second box for the same reader. Its bytes differ from the first, so the set keeps both
    // elements although their target is equal.
    elements.insert(
        AddressedEncryptedByteArray(reader1.publicKey().encode(), creator.encrypt(reader1.publicKey(), value)));
    record.encryptedDatas(elements);
    ASSERT_EQ(record.encryptedDatas().size(), 2);
    {
        TestSupport::LogCapture capture;
        // The doubled target gives one key in the result and one Bug entry that names the key by
        // its tag.
        EXPECT_EQ(record.publicKeys(), Set<PublicKey>{reader1.publicKey()});
        EXPECT_EQ(capture.count(Severity::Bug), 1);
        EXPECT_TRUE(capture.fullMessages().value(0).contains(reader1.publicKey().toTag()))
            << capture.fullMessages().value(0).toStdString();
        EXPECT_EQ(record.decrypted(reader1), value) << "either box opens";
    }

    // A 31-byte target is no public key. It makes the whole record invalid, while publicKeys skips
    // it with a warning and still returns the good key.
    elements.insert(AddressedEncryptedByteArray(QByteArray(31, 'k'), QByteArray(50, 'b')));
    record.encryptedDatas(elements);
    EXPECT_FALSE(record.isValid());
    TestSupport::LogCapture capture;
    EXPECT_EQ(record.publicKeys().size(), 1);
    EXPECT_EQ(capture.count(Severity::Warning), 1);
    EXPECT_TRUE(capture.contains(Severity::Warning, "Invalid public key found"));
}

// isValid looks at lengths and does not try to open anything: 50 filler bytes pass as a box. An
// empty or 33-byte target fails, and so does an empty box. The default creator key does not matter
// here, as the first case shows.
TEST_F(EncryptedByteArrayTest, ShapeCheck)
{
    struct Case {
        QByteArray target;
        QByteArray box;
        bool valid;
    };
    const Case cases[] = {
        {reader1.publicKey().encode(), QByteArray(50, 'b'), true},
        {QByteArray(), QByteArray(50, 'b'), false},
        {reader1.publicKey().encode(), QByteArray(), false},
        {QByteArray(33, 'k'), QByteArray(50, 'b'), false},
    };
    for (const Case& c : cases) {
        const EncryptedByteArray record(Set<AddressedEncryptedByteArray>{AddressedEncryptedByteArray(c.target, c.box)},
                                        PublicKeyObject());
        EXPECT_EQ(record.isValid(), c.valid) << c.target.size() << "/" << c.box.size();
    }
    EXPECT_EQ(EncryptedByteArray::TypeIdentifier.toHex(), QByteArray("1b68cce6d45486680bed724a560ef4b1"));
    EXPECT_EQ(AddressedEncryptedByteArray::TypeIdentifier.toHex(), QByteArray("fedec5be4715c0499de704c1195778ee"));
}

} // namespace EncryptedByteArrayTestLocal
