// The downloads route of the command API over a real HTTP server and a real
// project database: the running downloads of a project as its descriptor
// lists them, their progress as rounded-up percentages, their peers, the
// download speed; a project known only by its directory; and answers read
// while another thread updates the entries, as the synchronization thread
// does.
#include "RouteFixture.h"

#include "Pylvan/Model/File.h"
#include "Pylvan/Project/DownloadInfo.h"

#include <QtConcurrent>

#include <atomic>

namespace DownloadRoutesTestLocal {

using namespace ApiTest;

namespace {

class DownloadRoutesTest : public RouteTest {
protected:
    static QByteArray downloadsOf(const ProjectDescriptor& descriptor)
    {
        return "/projects/" + idOf(descriptor) + "/downloads";
    }
    // The keys are random, so two calls give sets that share no key, and a mix-up of an entry's
    // two peer lists shows.
    static Set<PeerKey> peers(int count)
    {
        Set<PeerKey> keys;
        for (int i = 0; i < count; ++i)
            keys.insert(PeerKey(PrivateKey::random().publicKey()));
        return keys;
    }
    // Keeps the set's own iteration order, so a comparison with an answer checks the order as
    // well; textSet below is for comparisons where order doesn't count.
    static QJsonArray texts(const QSet<PeerKey>& keys)
    {
        QJsonArray array;
        for (const PeerKey& key : keys)
            array.append(key.encodeBase64());
        return array;
    }
    static QSet<QString> textSet(const QJsonValue& array)
    {
        QSet<QString> set;
        for (const QJsonValue& value : array.toArray())
            set.insert(value.toString());
        return set;
    }
};

TEST_F(DownloadRoutesTest, RunningDownloadsInTheirOrder)
{
    ProjectDescriptor& descriptor = makeProject(false);
    const Reply empty = call("GET", downloadsOf(descriptor));
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("Content-Type"), "application/json");
    EXPECT_EQ(empty.object(), (QJsonObject{{"speed", 0}, {"downloads", QJsonArray()}}));

    const ProjectVersionPtr version = descriptor.project()->headVersion();
    ASSERT_TRUE(version);
    const QString versionId = toBase64Url(version->versionId());
    const auto file = std::make_shared<const File>("report.pdf", QDateTime::currentDateTimeUtc(), 123456,
                                                   QByteArray(64, 'c'));
    struct Entry {
        DownloadInfoPtr info;
        double progress;
        const char* progressText;
        QString name;
        qint64 size;
        const char* type;
    };
    // Items of a braced list are evaluated from left to right, so the downloads are added in the
    // order written here, which the loop below expects in the answer index by index. The progress
    // texts are rounded up: 0.425 is 42.5 percent and becomes 43%, 0.001 is 0.1 percent and
    // becomes 1%.
    const QList<Entry> entries{
        {descriptor.addFileDownload(file), 0, "0%", "report.pdf", 123456, "FileDownload"},
        {descriptor.addVersionDownload(version, true), 0.001, "1%", "Version " + versionId, 0,
         "EncryptedVersionDownload"},
        {descriptor.addVersionDownload(version, false), 0.425, "43%", "Version " + versionId, 0, "VersionDownload"},
        {descriptor.addBranchDownload(version), 1, "100%", "Branch " + versionId, 0, "BranchDownload"},
        // The history kind has no name of its own.
        {descriptor.addHistoryDownload(version), 0.5, "50%", "History " + versionId, 0, "FileDownload"},
    };
    // The entries get 0, 1, 2, 3 and 4 peers in turn and download from 0, 0, 1, 1 and 2, so both
    // empty and filled lists are answered.
    int peerCount = 0;
    for (const Entry& entry : entries) {
        entry.info->setProgress(entry.progress);
        entry.info->addPeers(peers(peerCount));
        entry.info->setDownloadingFrom(peers(peerCount / 2));
        ++peerCount;
    }
    descriptor.setDownloadSpeed(Speed(98765));

    const Reply reply = call("GET", downloadsOf(descriptor));
    ASSERT_EQ(reply.status, 200);
    const QJsonObject answer = reply.object();
    // QJsonObject sorts its keys, so the expected names are in alphabetical order; an extra key
    // fails as well as a missing one.
    EXPECT_EQ(answer.keys(), (QStringList{"downloads", "speed"}));
    EXPECT_EQ(answer.value("speed").toInt(), 98765);
    const QJsonArray downloads = answer.value("downloads").toArray();
    ASSERT_EQ(downloads.size(), entries.size());
    for (int i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        const Entry& entry = entries[i];
        const QJsonObject download = downloads[i].toObject();
        EXPECT_EQ(download.keys(), (QStringList{"downloading_from", "name", "peer_pool", "progress", "size",
                                                "started", "type"}));
        EXPECT_EQ(download.value("name").toString(), entry.name);
        EXPECT_EQ(download.value("size").toDouble(), entry.size);
        EXPECT_EQ(download.value("type").toString(), entry.type);
        EXPECT_EQ(download.value("progress").toString(), entry.progressText);
        EXPECT_EQ(download.value("started"), QJsonValue(true));
        // In the entry's own order.
        EXPECT_EQ(download.value("peer_pool").toArray(), texts(entry.info->peers()));
        EXPECT_EQ(download.value("downloading_from").toArray(), texts(entry.info->downloadingFrom()));
        EXPECT_EQ(download.value("peer_pool").toArray().size(), i);
    }

    // A finished download leaves the list.
    descriptor.removeDownload(entries[0].info, true, EventLog::Event());
    // The rest keep their order and move up by one, so the encrypted version is now first.
    const QJsonArray rest = call("GET", downloadsOf(descriptor)).object().value("downloads").toArray();
    ASSERT_EQ(rest.size(), entries.size() - 1);
    EXPECT_EQ(rest[0].toObject().value("type").toString(), "EncryptedVersionDownload");
}

TEST_F(DownloadRoutesTest, ProgressTexts)
{
    ProjectDescriptor& descriptor = makeProject(false);
    const ProjectVersionPtr version = descriptor.project()->headVersion();
    const DownloadInfoPtr entry = descriptor.addVersionDownload(version, false);
    struct Case {
        double progress;
        const char* text;
    };
    // Any progress above 0 shows at least 1%: 0.00001 is 0.001 percent and is rounded up to 1. At
    // the other end 0.999 is 99.9 percent and already reads 100%, so that text doesn't prove a
    // finished download.
    for (const Case& c : QList<Case>{{0, "0%"}, {0.001, "1%"}, {0.00001, "1%"}, {0.425, "43%"}, {0.5, "50%"},
                                     {0.999, "100%"}, {1, "100%"}}) {
        SCOPED_TRACE(c.progress);
        entry->setProgress(c.progress);
        // Indexing a missing download gives an undefined value and thus an empty text, so a lost
        // entry fails the comparison without a crash.
        EXPECT_EQ(call("GET", downloadsOf(descriptor)).object().value("downloads")[0]["progress"].toString(), c.text);
    }
}

TEST_F(DownloadRoutesTest, ProjectsKnownOnlyByTheirDirectoryAndUnknownIds)
{
    ProjectDescriptor& descriptor = makeProject(false);
    descriptor.setDownloadSpeed(Speed(42));
    ASSERT_EQ(call("PUT", "/projects/" + idOf(descriptor) + "/state", R"({"state": "leave"})").status, 204);
    // The 204 isn't taken as the end of leaving; the idle state is awaited before the project
    // pointer is checked.
    ASSERT_TRUE(pumpUntil([&descriptor] { return descriptor.state() == ProjectDescriptor::Idle; }));
    ASSERT_FALSE(descriptor.project());
    const Reply idle = call("GET", downloadsOf(descriptor));
    EXPECT_EQ(idle.status, 200);
    EXPECT_EQ(idle.object(), (QJsonObject{{"speed", 42}, {"downloads", QJsonArray()}}));

    // The IDs are a well-formed one of 16 bytes that no project has, one that decodes to only 3
    // bytes, and one with a character outside the base64url alphabet. The asterisk travels as %2A,
    // and the title has to show the decoded text.
    const QString unknown = toBase64Url(QByteArray(16, '\x03'));
    for (const QString& id : {unknown, QStringLiteral("AAAA"), QStringLiteral("not*base64")}) {
        SCOPED_TRACE(id.toStdString());
        const Reply reply = call("GET", "/projects/" + QUrl::toPercentEncoding(id) + "/downloads");
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.title(), "No project found with ID " + id);
    }
    EXPECT_EQ(call("POST", downloadsOf(descriptor)).status, 405);
}

// A second thread adds, updates and removes entries (progress, peers,
// speed) while the route answers 1000 requests on one connection.
TEST_F(DownloadRoutesTest, AnswersWhileAnotherThreadUpdatesTheEntries)
{
    ProjectDescriptor& descriptor = makeProject(false);
    const ProjectVersionPtr version = descriptor.project()->headVersion();
    const Set<PeerKey> pool = peers(8);
    std::atomic<bool> done{false};
    std::atomic<int> updates{0};
    QThreadPool thread;
    thread.setMaxThreadCount(1);
    QFuture<void> updater = QtConcurrent::run(&thread, [&] {
        QList<DownloadInfoPtr> running;
        int round = 0;
        while (!done) {
            // Topped up by one entry a round while below 4, which is the bound the reader checks.
            // It also means there is an entry to take in the removal step below.
            if (running.size() < 4)
                running << descriptor.addVersionDownload(version, round % 2 == 0);
            for (const DownloadInfoPtr& entry : running) {
                // Runs from 0 to 1 inclusive and starts over: round 100 gives 1, round 101 gives
                // 0.
                entry->setProgress((round % 101) / 100.0);
                Set<PeerKey> some;
                for (const PeerKey& key : pool)
                    if ((qHash(key) + round) % 3 == 0)
                        some.insert(key);
                entry->addPeers(some);
                entry->setDownloadingFrom(some);
            }
            // Also true in round 0, where the entry just added is removed at once; rounds 1 to 4
            // then fill the list to 4, and round 7 takes one out again.
            if (round % 7 == 0)
                descriptor.removeDownload(running.takeFirst(), true, EventLog::Event());
            descriptor.setDownloadSpeed(Speed(quint64(round)));
            ++round;
            ++updates;
        }
        for (const DownloadInfoPtr& entry : running)
            descriptor.removeDownload(entry, false, EventLog::Event());
    });

    QSet<QString> poolTexts;
    for (const PeerKey& key : pool)
        poolTexts.insert(key.encodeBase64());
    HttpTest::Client client(port());
    const QByteArray request = requestBytes("GET", downloadsOf(descriptor), {}, {});
    int nonEmpty = 0;
    for (int i = 0; i < 1000; ++i) {
        client.send(request);
        const HttpTest::Answer answer = client.next();
        ASSERT_EQ(answer.status, 200);
        const QJsonObject object = QJsonDocument::fromJson(answer.body).object();
        const QJsonArray downloads = object.value("downloads").toArray();
        EXPECT_LE(downloads.size(), 4);
        // With an empty list the checks below run over nothing, so answers with entries are
        // counted and at least one is required.
        nonEmpty += downloads.isEmpty() ? 0 : 1;
        for (const QJsonValue& value : downloads) {
            const QJsonObject download = value.toObject();
            const QString progress = download.value("progress").toString();
            ASSERT_TRUE(progress.endsWith("%") && !progress.endsWith("%%")) << progress.toStdString();
            bool number = false;
            // Cuts off the percent sign: 43% gives 43. The flag tells a text that isn't an integer
            // from a real 0.
            const int percent = progress.chopped(1).toInt(&number);
            EXPECT_TRUE(number) << progress.toStdString();
            EXPECT_GE(percent, 0);
            EXPECT_LE(percent, 100);
            // Subtracting the pool leaves the foreign keys, so an empty rest means the answer held
            // only keys of the pool.
            EXPECT_TRUE(textSet(download.value("peer_pool")).subtract(poolTexts).isEmpty());
            EXPECT_TRUE(textSet(download.value("downloading_from")).subtract(poolTexts).isEmpty());
        }
    }
    // The flag has to come before the wait, as the updater loops until it is set. The wait has to
    // come before the last checks, because the updater removes its remaining entries on the way
    // out and uses locals of this test by reference.
    done = true;
    updater.waitForFinished();
    EXPECT_GT(updates.load(), 0);
    EXPECT_GT(nonEmpty, 0);
    EXPECT_TRUE(descriptor.downloads().isEmpty());
}

} // namespace

} // namespace DownloadRoutesTestLocal
