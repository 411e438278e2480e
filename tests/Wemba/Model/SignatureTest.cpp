/*
 * Exercises signing and verification of byte strings and of records, together with the serialized
 * form that record signatures rest on. Most tests draw a random key, sign something, and check
 * that verification accepts that input and refuses changed data or changed signature fields. The
 * timestamp enters the signed digest as text, so its formatting is checked here and again in a
 * child process run under a German locale and time zone. Later tests send records through bix and
 * back, because signing a record means signing its bix bytes. The cryptography must be initialised
 * first: the fixture does so before each test, and the child does it for itself.
 */
#include "Wemba/Model/Signature.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Cryptography/Hash.h"
#include "Wemba/Model/EncryptedByteArray.h"
#include "Wemba/Model/Extension.h"
#include "Wemba/Model/PublicKeyObject.h"
#include "Wemba/Model/PylvanNone.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocale>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace SignatureTestLocal {

namespace {
class SignatureTest : public ::testing::Test {
protected:
    // Runs anew for each test of the fixture, so init() has to tolerate being called repeatedly in
    // one process.
    void SetUp() override { Cryptography::init(); }
};

// Month, day, minute and second are below ten and the milliseconds below a hundred, so missing
// zero padding would show in the text: 42 ms has to appear as ".042".
QDateTime instant()
{
    return QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 42), Qt::UTC);
}
} // namespace

// Body of the child process that TimestampTextIsUtcInTheCLocale starts by this name. The parent
// compares the three printed lines as a whole, so any further output on stdout would fail that
// test.
TEST_CHILD(signatureTimestampUnderGermanLocale)
{
    TestSupport::ChildApplication app("child");
    // QLocale carries its own locale data, so this takes effect even on a host where the system
    // locale named in the environment is not installed.
    QLocale::setDefault(QLocale(QStringLiteral("de_DE")));
    Cryptography::init();
    std::printf("%s\n", Signature::timestampText(instant()).toUtf8().constData());
    const PrivateKey key = PrivateKey::random();
    const Signature signature = Signature::sign(QByteArray("data"), key);
    std::printf("%s\n", signature.verify(QByteArray("data")) ? "verified" : "refused");
    std::printf("%s\n", signature.timestamp().timeSpec() == Qt::UTC ? "utc" : "not utc");
    return 0;
}

TEST_F(SignatureTest, TimestampTextIsUtcInTheCLocale)
{
    EXPECT_EQ(Signature::timestampText(instant()), QStringLiteral("2024-03-05 14:07:09.042 UTC"));
    // The same instant seen from another zone still formats in UTC only after conversion.
    EXPECT_NE(Signature::timestampText(instant().toOffsetFromUtc(3600)), QStringLiteral("2024-03-05 14:07:09.042 UTC"));

    // Zone and locale come from the environment here. A separate process has them from its start,
    // and the settings of this one stay untouched for the other tests.
    TestSupport::ChildProcess child(QStringLiteral("signatureTimestampUnderGermanLocale"));
    child.setEnvironment(QStringLiteral("TZ"), QStringLiteral("Europe/Berlin"));
    child.setEnvironment(QStringLiteral("LANG"), QStringLiteral("de_DE.UTF-8"));
    child.setEnvironment(QStringLiteral("LC_ALL"), QStringLiteral("de_DE.UTF-8"));
    child.start();
    const TestSupport::ChildResult result = child.wait();
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err.toStdString();
    // Berlin is one hour ahead of UTC in early March, so a stray conversion to local time would
    // print 15:07 in the first line instead of 14:07.
    EXPECT_EQ(result.out, QByteArray("2024-03-05 14:07:09.042 UTC\nverified\nutc\n")) << result.out.toStdString();
}

// Checks the fields of one good signature, then applies single changes to copies of it and expects
// each copy to be refused.
TEST_F(SignatureTest, SignsAndVerifiesBytes)
{
    const PrivateKey key = PrivateKey::random();
    const QByteArray data("some bytes");
    const Signature signature = Signature::sign(data, key);
    EXPECT_EQ(signature.publicKey(), key.publicKey().encode());
    // 64 signature bytes followed by the 32-byte digest that was signed.
    EXPECT_EQ(signature.signature().size(), 96);
    EXPECT_TRUE(signature.extensions().isEmpty());
    EXPECT_EQ(signature.timestamp().timeSpec(), Qt::UTC);
    // msecsTo() is signed, so qAbs bounds the difference in both directions: the timestamp may lie
    // at most one minute before or after now.
    EXPECT_LE(qAbs(signature.timestamp().msecsTo(QDateTime::currentDateTimeUtc())), 60000);
    EXPECT_TRUE(signature.verify(data));
    EXPECT_FALSE(signature.verify(QByteArray("other bytes")));

    // The digest covers the data and the timestamp text under the signing constant.
    EXPECT_TRUE(key.publicKey().verify(Signature::digest(data, signature.timestamp()), signature.signature()));

    // One change with the name that a failure message prints. std::function is used because one of
    // the entries captures the key.
    struct Change {
        const char* what;
        std::function<void(Signature&)> apply;
    };
    // The zone entry keeps the instant and changes only how it is expressed: 12:00 UTC becomes
    // 13:00 at offset 3600. The digested text differs, so verification must fail although both
    // values denote the same moment.
    const Change changes[] = {
        {"timestamp", [](Signature& s) { s.timestamp(s.timestamp().addMSecs(1)); }},
        {"zone", [](Signature& s) { s.timestamp(s.timestamp().toOffsetFromUtc(3600)); }},
        {"key", [](Signature& s) { s.publicKey(PrivateKey::random().publicKey().encode()); }},
        {"signature",
         [](Signature& s) {
             QByteArray bytes = s.signature();
             // Flipping a bit changes the byte whatever the random signature holds there;
             // assigning a fixed value could by chance leave it as it was.
             bytes[10] = static_cast<char>(bytes[10] ^ 1);
             s.signature(bytes);
         }},
        {"short signature", [](Signature& s) { s.signature(s.signature().left(95)); }},
        // The signed digest behind the 64 signature bytes.
        {"signed digest",
         [](Signature& s) {
             QByteArray bytes = s.signature();
             // Byte 80 lies in the range 64 to 95, so the first 64 bytes stay intact and only the
             // embedded digest is altered.
             bytes[80] = static_cast<char>(bytes[80] ^ 1);
             s.signature(bytes);
         }},
        {"the key's signature of other bytes",
         [&key](Signature& s) {
             // Signature and embedded digest fit each other and the key here, so the refusal has
             // to come from comparing that digest with the one of this data and timestamp.
             const Signature other = Signature::sign(QByteArray("other bytes"), key);
             s.signature(other.signature());
         }},
    };
    for (const Change& change : changes) {
        // Each entry starts from the good signature again, so a refusal belongs to that single
        // change and not to an earlier one.
        Signature changed = signature;
        change.apply(changed);
        EXPECT_FALSE(changed.verify(data)) << change.what;
    }
}

TEST_F(SignatureTest, SignaturesAMillisecondApartDifferAndBothVerify)
{
    const PrivateKey key = PrivateKey::random();
    const Signature first = Signature::sign(QByteArray("x"), key);
    // Starting from a copy makes the loop condition true on entry, so at least one new signing
    // takes place.
    Signature second = first;
    // Timestamps count in milliseconds, and two signings in quick succession can share one. The
    // loop signs again until the clock has moved on.
    while (second.timestamp() == first.timestamp()) {
        QThread::usleep(200);
        second = Signature::sign(QByteArray("x"), key);
    }
    EXPECT_NE(first.signature(), second.signature());
    EXPECT_TRUE(first.verify(QByteArray("x")));
    EXPECT_TRUE(second.verify(QByteArray("x")));
}

// Checks on several threads at once, good and bad ones interleaved, each
// get their own answer.
TEST_F(SignatureTest, ChecksOnSeveralThreadsAtOnce)
{
    const PrivateKey key = PrivateKey::random();
    const Signature signature = Signature::sign(QByteArray("shared"), key);
    // The threads only count wrong answers; the assertion is left to the main thread after they
    // have all ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Neighbouring threads start with opposite inputs: for i = 0, thread 0 checks the
                // good bytes and thread 1 the bad ones. The two texts differ in their last byte
                // only.
                const bool good = (i + t) % 2 == 0;
                if (signature.verify(QByteArray(good ? "shared" : "sharef")) != good)
                    ++wrong;
            }
        });
    }
    // Joining must come before the locals go out of scope: the threads refer to them, and
    // destroying a std::thread that is still joinable terminates the process.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// An empty signature is refused without a log entry, whereas a key of the wrong length is refused
// with exactly one error.
TEST_F(SignatureTest, EmptySignatureAndMalformedKeys)
{
    {
        // The inner scope ends this capture before the second one starts, so its empty event list
        // speaks for the empty signatures alone.
        TestSupport::LogCapture capture;
        EXPECT_FALSE(Signature().verify(QByteArray("anything")));
        EXPECT_FALSE(Signature().verify(QByteArray()));
        EXPECT_TRUE(capture.events().isEmpty());
    }
    const PrivateKey key = PrivateKey::random();
    Signature signature = Signature::sign(QByteArray("x"), key);
    // One byte short of the 32 of an encoded key. It is cut after signing, so the failure arises
    // in verify().
    signature.publicKey(signature.publicKey().left(31));
    // Started after signing, so the count of one error covers the verify() call and nothing before
    // it.
    TestSupport::LogCapture capture;
    EXPECT_FALSE(signature.verify(QByteArray("x")));
    EXPECT_EQ(capture.count(Severity::Error), 1);
    EXPECT_TRUE(capture.contains(Severity::Error, "Invalid public key"));
}

// Pins values that stored or signed data depends on. The type identifier is part of the signed
// bytes of a record, so another identifier would invalidate existing signatures over such records,
// and the serialized fields follow each other in the order of these numbers.
TEST_F(SignatureTest, TypeIdentifiersAndFields)
{
    EXPECT_EQ(Signature::TypeIdentifier.toHex(), QByteArray("bc7d1c2c3a269409528e878d18eaa219"));
    EXPECT_EQ(PublicKeyObject::TypeIdentifier.toHex(), QByteArray("ce8fa94925bbba6312aee2badf21e97c"));
    EXPECT_EQ(PylvanNone::TypeIdentifier.toHex(), QByteArray("058a961e5823fbc98bb2e05824b65ec1"));
    EXPECT_EQ(Signature::objectInfo().fields().size(), 4);
    EXPECT_EQ(Signature::Field_timestamp, 0);
    EXPECT_EQ(Signature::Field_publicKey, 1);
    EXPECT_EQ(Signature::Field_signature, 2);
    EXPECT_EQ(Signature::Field_extensions, 3);
    EXPECT_FALSE(Signature().timestamp().isValid());
    const Signature all(instant(), QByteArray(32, 'k'), QByteArray(96, 's'), Set<QByteArray>{QByteArray("e")});
    EXPECT_EQ(all.timestamp(), instant());
    EXPECT_EQ(all.extensions().size(), 1);
}

// Covers comparison with keys and with other objects, and the way back to a PublicKey.
TEST_F(SignatureTest, PublicKeyObject)
{
    const PublicKey key = PrivateKey::random().publicKey();
    EXPECT_TRUE(PublicKeyObject().isEmpty());
    const PublicKeyObject object = PublicKeyObject::fromPublicKey(key);
    EXPECT_FALSE(object.isEmpty());
    EXPECT_TRUE(object == key);
    EXPECT_FALSE(object != key);
    EXPECT_TRUE(object != PrivateKey::random().publicKey());
    EXPECT_TRUE(object == PublicKeyObject(key.encode()));
    EXPECT_TRUE(object != PublicKeyObject());
    EXPECT_EQ(object.toPublicKey(), key);
    // The macro spans the whole expression, so for 31 bytes either construction or conversion may
    // throw. The empty object below is known to construct, as the first check shows, so there the
    // conversion is what throws.
    EXPECT_THROW(PublicKeyObject(QByteArray(31, 'k')).toPublicKey(), RuntimeException);
    EXPECT_THROW(PublicKeyObject().toPublicKey(), RuntimeException);
}

// With no fields there is nothing to tell two instances apart. Index 0 is already out of range:
// reading it gives an invalid QVariant, setting it reports false, and the hash is just the type
// number.
TEST_F(SignatureTest, PylvanNoneIsTheRecordWithoutFields)
{
    const PylvanNone a;
    const PylvanNone b;
    EXPECT_EQ(a.compare(b), 0);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(PylvanNone::objectInfo().fields().isEmpty());
    EXPECT_FALSE(a.constData()->get(0).isValid());
    EXPECT_FALSE(PylvanNone().data()->set(0, QVariant(1)));
    EXPECT_EQ(a.constData()->simpleHash(nullptr), quint64(PylvanNone::Type));
}

TEST_F(SignatureTest, BixFormOfASignature)
{
    const QDateTime signedAt(QDate(2020, 1, 1), QTime(0, 0, 1), Qt::UTC);
    const PrivateKey key = PrivateKey::random();
    const Signature signature(signedAt, key.publicKey().encode(),
                              key.sign(Signature::digest(QByteArray("x"), signedAt)).toQByteArray(), {});
    // Without the type identifier, so the fields begin at offset 0.
    const QByteArray bix = ModelToBix::convert(signature, false);
    // Timestamp 4, key 32, length byte 1, signature 96 and the extension set 1: 134 bytes.
    ASSERT_EQ(bix.size(), 4 + 32 + 1 + 96 + 1) << bix.toHex().toStdString();
    EXPECT_EQ(bix.left(4).toHex(), QByteArray("00d20f20"));
    EXPECT_EQ(bix.mid(4, 32), key.publicKey().encode());
    // 0x60 is 96, the length of the signature behind it. The key has no such byte, as it starts
    // right after the timestamp.
    EXPECT_EQ(static_cast<unsigned char>(bix[36]), 0x60);
    EXPECT_EQ(bix.mid(37, 96), signature.signature());
    // The last byte, at 4 + 32 + 1 + 96 = 133, is all that an empty extension set takes.
    EXPECT_EQ(static_cast<unsigned char>(bix[133]), 0x00);

    // Read back, the timestamp is UTC with its milliseconds, so it still verifies.
    const Signature now = Signature::sign(QByteArray("y"), key);
    const ModelObject read = ModelFromBix::read(Signature::objectInfo(), ModelToBix::convert(now, true), true);
    // static_cast checks nothing at run time, so the type has to be established before the data is
    // viewed as that of a Signature.
    ASSERT_EQ(read.constData()->typeId(), Signature::Type);
    const Signature back(static_cast<const Signature::Data*>(read.constData().get()));
    EXPECT_EQ(back.timestamp().timeSpec(), Qt::UTC);
    EXPECT_TRUE(back.verify(QByteArray("y")));
}

// A signature made over a record is accepted for the record and for its bix bytes with the type
// identifier, which shows that both lead to the same digest.
TEST_F(SignatureTest, SignsRecordsInTheirBixFormWithTypeIdentifier)
{
    const PrivateKey key = PrivateKey::random();
    const Extension record(QStringLiteral("realmKey"), QByteArray(32, 'r'), 0);
    const Signature signature = Signature::sign(record, key);
    EXPECT_TRUE(signature.verify(record));
    EXPECT_TRUE(signature.verify(ModelToBix::convert(record, true)));
    EXPECT_FALSE(signature.verify(ModelToBix::convert(record, false))) << "the type identifier is signed";
    // Near misses: another last field, a name that differs in the case of one letter, and a record
    // of another type.
    EXPECT_FALSE(signature.verify(Extension(QStringLiteral("realmKey"), QByteArray(32, 'r'), 1)));
    EXPECT_FALSE(signature.verify(Extension(QStringLiteral("realmKeY"), QByteArray(32, 'r'), 0)));
    EXPECT_FALSE(signature.verify(PylvanNone()));

    // Sets are written sorted: the insertion order does not change the signed form.
    Signature a;
    a.extensions(Set<QByteArray>{QByteArray("one"), QByteArray("two"), QByteArray("three")});
    Set<QByteArray> reordered;
    for (const char* e : {"three", "one", "two"})
        reordered.insert(QByteArray(e));
    Signature b;
    b.extensions(reordered);
    // Signing one record and verifying the other succeeds only if both serialize to the same
    // bytes.
    EXPECT_TRUE(Signature::sign(a, key).verify(b));
}

// The extensions field holds plain byte arrays and takes arbitrary ones, so a reader has to cope
// with an element that does not decode to an Extension.
TEST_F(SignatureTest, ExtensionSetElementsThatAreNotExtensionsDecodeToTheEmptyExtension)
{
    const Extension extension(QStringLiteral("realmKey"), QByteArray(32, 'r'), 0);
    Signature signature;
    signature.extensions(Set<QByteArray>{ModelToBix::convert(extension, true), QByteArray("opaque bytes")});
    QStringList names;
    for (const QByteArray& element : signature.extensions()) {
        const ModelObject read = ModelFromBix::read(Extension::objectInfo(), element, true);
        // The type decides whether the cast is allowed; an element of another type contributes an
        // empty name instead.
        names << (read.constData()->typeId() == Extension::Type
                      ? Extension(static_cast<const Extension::Data*>(read.constData().get())).name()
                      : QString());
    }
    // Sorting makes the comparison independent of the set's iteration order and puts the empty
    // name first.
    names.sort();
    EXPECT_EQ(names, (QStringList{QString(), QStringLiteral("realmKey")}));
}

TEST_F(SignatureTest, KeyedHashOfARecordIsTheHashOfItsBixForm)
{
    const Hash hash(QByteArray(32, 's'), 32, true);
    const Extension record(QStringLiteral("n"), QByteArray("v"), 1);
    EXPECT_EQ(hash.hash(record), hash.hash(ModelToBix::convert(record, true)));
    // The two records differ only in their last field, so that field must enter the hash.
    EXPECT_NE(hash.hash(record), hash.hash(Extension(QStringLiteral("n"), QByteArray("v"), 0)));
}

// Encrypts for one reader, converts the record to bix and back, and decrypts the copy. Only the
// reader's public key goes in and only its private key is used afterwards, so the conversion must
// keep everything that decryption needs.
TEST_F(SignatureTest, EncryptedByteArraySurvivesBix)
{
    const PrivateKey creator = PrivateKey::random();
    const PrivateKey reader = PrivateKey::random();
    EncryptedByteArray record;
    record.setValue(QByteArray("secret"), creator, Set<PublicKey>{reader.publicKey()});
    const ModelObject read =
        ModelFromBix::read(EncryptedByteArray::objectInfo(), ModelToBix::convert(record, true), true);
    ASSERT_EQ(read.constData()->typeId(), EncryptedByteArray::Type);
    const EncryptedByteArray back(static_cast<const EncryptedByteArray::Data*>(read.constData().get()));
    EXPECT_EQ(back, record);
    EXPECT_EQ(back.decrypted(reader), QByteArray("secret"));
}

} // namespace SignatureTestLocal
