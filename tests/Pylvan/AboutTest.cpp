/*
 * Checks the fixed facts that About reports: name, version, revision, credits, build time and
 * texts. The tests share no state and call only static functions, so they can run in any order.
 * The credits test also opens each licence path through QFile, so the resources under
 * ":/SoftwareLicenses" must be available to the test binary.
 */
#include "Pylvan/About.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

namespace AboutTestLocal {

TEST(About, TitleIsNameAndVersion)
{
    EXPECT_EQ(About::name(), QStringLiteral("Pylvan"));
    EXPECT_EQ(About::version(), VersionNumber(2, 1, 8, QString()));
    EXPECT_EQ(About::version().toString(), QStringLiteral("2.1.8"));
    EXPECT_EQ(About::title(), QStringLiteral("Pylvan 2.1.8"));
}

TEST(About, RevisionIsSixAndSixHexDigits)
{
    // The anchors and the lower-case class reject shortened hashes, upper-case digits and an empty
    // string.
    const QRegularExpression hash(QStringLiteral("^[0-9a-f]{40}$"));
    EXPECT_TRUE(hash.match(About::pylvanGitHash()).hasMatch()) << About::pylvanGitHash().toStdString();
    EXPECT_TRUE(hash.match(About::wembaGitHash()).hasMatch()) << About::wembaGitHash().toStdString();
    const QString revision = About::revision();
    // Six digits of each hash plus the dash: 6 + 1 + 6 = 13.
    EXPECT_EQ(revision.size(), 13);
    EXPECT_EQ(revision, About::pylvanGitHash().left(6) + "-" + About::wembaGitHash().left(6));
}

TEST(About, CreditsListTheLibrariesInOrderWithReadableLicences)
{
    const QList<About::Copyright> credits = About::credits();
    const QList<QPair<QString, QString>> expected = {
        {"ForestDB", ":/SoftwareLicenses/Apache License 2.0.txt"},
        {"libSodium", ":/SoftwareLicenses/ISC.txt"},
        {"zlib", ":/SoftwareLicenses/zlib.txt"},
        {"CityHash", ":/SoftwareLicenses/CityHash.txt"},
        {"libSecret", ":/SoftwareLicenses/GNU LGPLv1.2.txt"},
        {"Fuse", ":/SoftwareLicenses/GNU LGPLv1.2.txt"},
        {"OpenSSL", ":/SoftwareLicenses/OpenSSL.txt"},
        {"http-parser", ":/SoftwareLicenses/http-parser.txt"},
    };
    // Fatal on a mismatch, because the loop uses the index of credits for expected as well.
    ASSERT_EQ(credits.size(), expected.size());
    for (int i = 0; i < credits.size(); ++i) {
        EXPECT_EQ(credits[i].name, expected[i].first);
        EXPECT_EQ(credits[i].license, expected[i].second);
        QFile license(credits[i].license);
        // Must open before the size check, so a wrong path stops the test here and prints the
        // path.
        ASSERT_TRUE(license.open(QIODevice::ReadOnly)) << credits[i].license.toStdString();
        EXPECT_GT(license.size(), 500) << credits[i].license.toStdString();
    }
}

TEST(About, CompileTimestampIsAValidPastTime)
{
    const QDateTime compiled = About::compileTimestamp();
    EXPECT_TRUE(compiled.isValid());
    // The day of slack tolerates a build clock or time zone somewhat ahead of the one running the
    // test.
    EXPECT_LE(compiled, QDateTime::currentDateTime().addDays(1));
    EXPECT_GE(compiled.date().year(), 2020);
}

TEST(About, DomainAndDescriptionAreFixedTexts)
{
    EXPECT_FALSE(About::domain().isEmpty());
    EXPECT_FALSE(About::domain().contains(' '));
    EXPECT_TRUE(About::description().endsWith('.'));
}

} // namespace AboutTestLocal
