// Per-peer "last seen" files: written when the hub reports a disconnect and,
// for every connected peer, when the object goes; read back to the second.
#include "Pylvan/Sync/PeerStats.h"

#include "Support/FakeHub.h"
#include "Support/Files.h"
#include "Support/LogCapture.h"
#include "Wemba/Cryptography/PrivateKey.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTemporaryDir>

#include <memory>

namespace PeerStatsTestLocal {

using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

PeerKey newPeer()
{
    // Each call makes a fresh random key, so two peers in a test don't share a file. The private
    // half is dropped, because only the public key names the file.
    return PeerKey(PrivateKey::random().publicKey());
}

// Each test builds its own PeerStats on this directory and hub, so it can place files or mark
// peers connected first and decide when the object goes. The helpers read the disk directly, which
// checks what was written independently of lastSeen().
class PeerStatsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(_dir.isValid()); }

    // Text that isn't a JSON object yields an empty object, so a broken file shows up as failed
    // value checks.
    QJsonObject fileOf(const PeerKey& peer) const
    {
        return QJsonDocument::fromJson(readFile(statsFile(peer))).object();
    }
    QString statsFile(const PeerKey& peer) const
    {
        return _dir.filePath("peerStats/" + peer.encodeBase64() + ".json");
    }

    // Both members outlive a PeerStats local to a test body, whose destructor still needs the hub
    // and the directory.
    QTemporaryDir _dir;
    FakeHub hub;
};

// Restores the default locale a test changed.
struct DefaultLocale {
    explicit DefaultLocale(const QLocale& locale) { QLocale::setDefault(locale); }
    ~DefaultLocale() { QLocale::setDefault(saved); }
    // Initialised before the constructor body runs, so it holds the old default and not the one
    // being set.
    QLocale saved = QLocale();
};

} // namespace

TEST_F(PeerStatsTest, ADisconnectWritesTheFileAndKeepsOtherKeys)
{
    PeerStats stats(QDir(_dir.path()), hub, nullptr);
    const PeerKey fresh = newPeer();
    const PeerKey known = newPeer();
    // The file has no LastSeen yet: the update must add to it, and must not reset Version to 1.
    writeFile(statsFile(known), R"({"Version": 7, "Note": "kept"})");

    // Stored times lose their milliseconds: a disconnect at 12:00:00.700 reads back as 12:00:00,
    // earlier than a start taken at 12:00:00.650 but not than 11:59:59.650.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    emit hub.disconnected(fresh);
    emit hub.disconnected(known);

    // 43 characters of encoded key plus 5 of ".json". A slash in the encoding would shorten
    // fileName() and fail here.
    EXPECT_EQ(QFileInfo(statsFile(fresh)).fileName().size(), 43 + 5);
    const QJsonObject written = fileOf(fresh);
    EXPECT_EQ(written.value("Version"), QJsonValue(1));
    EXPECT_EQ(written.size(), 2);
    const QJsonObject kept = fileOf(known);
    EXPECT_EQ(kept.value("Version"), QJsonValue(7));
    EXPECT_EQ(kept.value("Note"), QJsonValue("kept"));

    // To the second, as UTC.
    const QDateTime seen = stats.lastSeen(fresh);
    EXPECT_EQ(seen.timeSpec(), Qt::UTC);
    EXPECT_GE(seen, before);
    EXPECT_LE(seen, QDateTime::currentDateTimeUtc());
    EXPECT_EQ(seen.time().msec(), 0);
    EXPECT_EQ(written.value("LastSeen").toString(), seen.toString(Qt::TextDate));
}

TEST_F(PeerStatsTest, LastSeenIsNowForAConnectedPeerAndNullForAStranger)
{
    PeerStats stats(QDir(_dir.path()), hub, nullptr);
    const PeerKey connected = newPeer();
    hub.setConnected(connected, true);
    EXPECT_GE(stats.lastSeen(connected), QDateTime::currentDateTimeUtc().addSecs(-1));
    // The time came from the hub's connection state, and asking for it wrote nothing.
    EXPECT_FALSE(QFileInfo::exists(statsFile(connected)));
    EXPECT_TRUE(stats.lastSeen(newPeer()).isNull());
}

TEST_F(PeerStatsTest, ANewObjectReadsWhatAnEarlierOneWrote)
{
    const PeerKey peer = newPeer();
    {
        PeerStats stats(QDir(_dir.path()), hub, nullptr);
        emit hub.disconnected(peer);
    }
    const QString text = fileOf(peer).value("LastSeen").toString();
    PeerStats again(QDir(_dir.path()), hub, nullptr);
    EXPECT_EQ(again.lastSeen(peer), QDateTime::fromString(text, Qt::TextDate));
}

TEST_F(PeerStatsTest, InvalidJsonIsReportedAtEveryReadUntilReplaced)
{
    PeerStats stats(QDir(_dir.path()), hub, nullptr);
    const PeerKey peer = newPeer();
    writeFile(statsFile(peer), "{ not json");
    TestSupport::LogCapture capture;
    EXPECT_TRUE(stats.lastSeen(peer).isNull());
    EXPECT_TRUE(stats.lastSeen(peer).isNull());
    // One error per read: the failed parse isn't remembered.
    EXPECT_EQ(capture.count(Severity::Error), 2);
    EXPECT_TRUE(capture.contains(Severity::Error, "Couldn't parse json."));

    stats.updateLastSeen(peer);
    EXPECT_EQ(fileOf(peer).value("Version"), QJsonValue(1));
    EXPECT_FALSE(stats.lastSeen(peer).isNull());
}

TEST_F(PeerStatsTest, DestructionStampsEveryConnectedPeer)
{
    // The third peer is never marked connected, so it must get no file.
    const PeerKey a = newPeer(), b = newPeer(), away = newPeer();
    hub.setConnected(a, true);
    hub.setConnected(b, true);
    { PeerStats stats(QDir(_dir.path()), hub, nullptr); }
    EXPECT_TRUE(fileOf(a).contains("LastSeen"));
    EXPECT_TRUE(fileOf(b).contains("LastSeen"));
    EXPECT_FALSE(QFileInfo::exists(statsFile(away)));
}

TEST_F(PeerStatsTest, TheDateIsWrittenInEnglishWhateverTheLocale)
{
    DefaultLocale german(QLocale(QLocale::German, QLocale::Germany));
    PeerStats stats(QDir(_dir.path()), hub, nullptr);
    const PeerKey peer = newPeer();
    emit hub.disconnected(peer);
    const QString text = fileOf(peer).value("LastSeen").toString();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The clock is read after the write, so midnight UTC may fall between them: a file saying Mon
    // is still right when it is already Tuesday.
    EXPECT_TRUE(text.startsWith(QLocale::c().dayName(now.date().dayOfWeek(), QLocale::ShortFormat)) ||
                text.startsWith(QLocale::c().dayName(now.date().addDays(-1).dayOfWeek(), QLocale::ShortFormat)))
        << text.toStdString();
    EXPECT_TRUE(text.endsWith(" GMT")) << text.toStdString();
    EXPECT_TRUE(QDateTime::fromString(text, Qt::TextDate).isValid());
    EXPECT_FALSE(stats.lastSeen(peer).isNull());
}

TEST_F(PeerStatsTest, AnUncreatableDirectoryIsLoggedAndEveryUpdateFails)
{
    // A plain file where the directory should be.
    writeFile(_dir.filePath("peerStats"), "in the way");
    // Capturing starts before construction, since the constructor itself logs the directory error.
    TestSupport::LogCapture capture;
    PeerStats stats(QDir(_dir.path()), hub, nullptr);
    EXPECT_TRUE(capture.contains(Severity::Error, "Can't create directory."));
    stats.updateLastSeen(newPeer());
    EXPECT_TRUE(capture.contains(Severity::Error, "Couldn't open file."));
    // The failed update must leave the blocking file untouched.
    EXPECT_EQ(readFile(_dir.filePath("peerStats")), QByteArray("in the way"));
}

} // namespace PeerStatsTestLocal
