/*
 * Checks that Aws::fromString maps provider names to AWSProvider values whatever their letter case
 * and throws for other texts.
 */
#include "Wemba/Util/Aws/AWSProvider.h"

#include "Support/Thrown.h"

#include <gtest/gtest.h>

namespace AWSProviderTestLocal {

TEST(AWSProviderTest, NamesReadInAnyLetterCase)
{
    const std::pair<const char*, AWSProvider> cases[] = {
        {"S3", AWSProvider::S3},         {"s3", AWSProvider::S3},         {"WASABI", AWSProvider::Wasabi},
        {"wasabi", AWSProvider::Wasabi}, {"AmAzOn", AWSProvider::Amazon}, {"Amazon", AWSProvider::Amazon},
    };
    for (const auto& [text, provider] : cases)
        EXPECT_EQ(Aws::fromString(QString::fromLatin1(text)), provider) << text;
}

TEST(AWSProviderTest, OtherTextsAreRefusedAsGiven)
{
    // " s3" shows that a leading space is not trimmed, and "Wasabi2" that starting with a known
    // name is not enough.
    for (const QString& text : {QString("Other"), QString(), QString(" s3"), QString("Wasabi2")})
        EXPECT_EQ(TestSupport::thrownMessage([&] { Aws::fromString(text); }), "unknown provider : " + text)
            << text.toStdString();
}

} // namespace AWSProviderTestLocal
