/*
 * Checks the derivation of a symmetric key from a password and a salt against fixed Argon2i
 * results, then the handling of salt length, refused input and salt generation. Refusals are seen
 * in two places: the returned key is invalid and one error is logged.
 */
#include "Wemba/Cryptography/KeyDerivation.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

namespace KeyDerivationTestLocal {

namespace {
// Exactly the 16 bytes the derivation uses; left(15) of it is already too short.
const ByteArray salt16(QByteArray("0123456789abcdef"));
} // namespace

TEST(KeyDerivation, MatchesArgon2iOfTheReferenceTool)
{
    // argon2 0123456789abcdef -i -t 6 -m 17 -p 1 -l 32 -v 13 -r
    const SymmetricKey key = KeyDerivation::makeKey(QStringLiteral("correct horse"), salt16);
    // The command above means 6 passes over 2^17 KiB (128 MiB) in one lane. Changing any of these
    // would give existing passwords different keys.
    ASSERT_TRUE(key.isValid());
    EXPECT_EQ(key.toQByteArray().toHex(), QByteArray("f7d4e8e422c677b0a26bf6fd0140ffa27435a07eefa4c3d4252891b32cc989fa"));
    // The password is hashed as UTF-8.
    const SymmetricKey umlauts = KeyDerivation::makeKey(QString::fromUtf8("p\xc3\xa4ssw\xc3\xb6rd"), salt16);
    // The password has 8 characters but 10 bytes, as each umlaut takes two in UTF-8; Latin-1 bytes
    // would give another key.
    EXPECT_EQ(umlauts.toQByteArray().toHex(),
              QByteArray("927a95361f1b8c885b6506935fc01ce76ee85dd898ca8b4d170bc2a13f54eaf5"));
}

TEST(KeyDerivation, OnlyTheFirstSixteenSaltBytesCount)
{
    const SymmetricKey longer = KeyDerivation::makeKey(QStringLiteral("correct horse"), salt16 + QByteArray("X"));
    EXPECT_EQ(longer.toQByteArray().toHex(), QByteArray("f7d4e8e422c677b0a26bf6fd0140ffa27435a07eefa4c3d4252891b32cc989fa"));
    // Differs only in the sixteenth byte, so the last byte that counts is shown to be used.
    const SymmetricKey otherSalt =
        KeyDerivation::makeKey(QStringLiteral("correct horse"), ByteArray(QByteArray("0123456789abcdeX")));
    EXPECT_TRUE(otherSalt.isValid());
    EXPECT_NE(otherSalt.toQByteArray(), longer.toQByteArray());
}

TEST(KeyDerivation, RefusesEmptyPasswordsAndShortSalts)
{
    struct Case {
        QString password;
        ByteArray salt;
        const char* error;
    };
    // The second case has both faults and must report the password, which is therefore checked
    // first.
    const Case cases[] = {
        {QString(), salt16, "Empty password given"},
        {QString(), ByteArray(3u), "Empty password given"},
        {QStringLiteral("pw"), salt16.left(15), "Undersized salt given"},
        {QStringLiteral("pw"), ByteArray(), "Undersized salt given"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so the count of one error belongs to this call alone.
        TestSupport::LogCapture capture;
        EXPECT_FALSE(KeyDerivation::makeKey(c.password, c.salt).isValid()) << c.error;
        EXPECT_EQ(capture.count(Severity::Error), 1) << c.error;
        EXPECT_TRUE(capture.contains(Severity::Error, QString::fromLatin1(c.error))) << c.error;
    }
}

TEST(KeyDerivation, SaltsAreFresh)
{
    const ByteArray a = KeyDerivation::generateSalt();
    const ByteArray b = KeyDerivation::generateSalt();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, b);
}

} // namespace KeyDerivationTestLocal
