/*
 * Checks the list of running downloads that a project descriptor keeps. Each test starts with a
 * fresh descriptor and its head version, adds entries through the descriptor, and compares the
 * returned entry, the list and the signals with one another. An entry stays listed until it is
 * removed with an outcome, which is passed on to listeners.
 */
#include "DescriptorFixture.h"

#include "Pylvan/Model/File.h"
#include "Support/LogCapture.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Utilities.h"


namespace DownloadListTestLocal {

using namespace DescriptorFixture;

namespace {

class DownloadListTest : public DescriptorTest {
protected:
    void SetUp() override
    {
        DescriptorTest::SetUp();
        descriptor = create();
        version = descriptor->project()->headVersion();
        // A fatal failure here makes the test framework skip the test body, so the tests can use
        // the version without checking it.
        ASSERT_TRUE(version);
    }
    void TearDown() override
    {
        // Both are released here, while the members of the base fixture still exist.
        version.reset();
        descriptor.reset();
    }

    std::unique_ptr<ProjectDescriptor> descriptor;
    ProjectVersionPtr version;
};

// The event carries one frame whose description is the message, which is how the removal test
// recognises it.
EventLog::Event failure(const QString& message)
{
    return RuntimeException(message, {}, HERE).event();
}

} // namespace

TEST_F(DownloadListTest, ANewDescriptorDownloadsNothing)
{
    EXPECT_FALSE(descriptor->isDownloading());
    EXPECT_TRUE(descriptor->downloads().isEmpty());
    EXPECT_EQ(descriptor->downloadSpeed().toBytesPerSecond(), 0u);
    // The speed is a value set from outside: it is kept even though nothing is being downloaded.
    descriptor->setDownloadSpeed(Speed(12345));
    EXPECT_EQ(descriptor->downloadSpeed().toBytesPerSecond(), 12345u);
}

TEST_F(DownloadListTest, EntriesAreNamedAndTypedByTheirKind)
{
    const QString id = toBase64Url(version->versionId());
    // 6 << 30 is 6442450944 bytes, more than 32 bits can hold, so a size cut short on its way into
    // the entry would show.
    const auto file = std::make_shared<const File>("movie.mkv", QDateTime::currentDateTimeUtc(),
                                                   quint64(6) << 30, QByteArray(64, 'k'));
    struct Row {
        // A function and not a finished entry, so that the download is added inside the loop,
        // after the signal is connected.
        std::function<DownloadInfoPtr()> add;
        QString name;
        // Only the file's size is known when it is added; the other kinds start at 0.
        qint64 size;
        // A plain int, because the history row expects the bare value 4.
        int type;
        // An entry refers to either a version or a file, so the file is expected exactly when this
        // is false.
        bool hasVersion;
    };
    const QList<Row> rows{
        {[&] { return descriptor->addFileDownload(file); }, "movie.mkv", qint64(6) << 30, DownloadInfo::FileDownload,
         false},
        {[&] { return descriptor->addVersionDownload(version, true); }, "Version " + id, 0,
         DownloadInfo::EncryptedVersionDownload, true},
        {[&] { return descriptor->addVersionDownload(version, false); }, "Version " + id, 0,
         DownloadInfo::VersionDownload, true},
        {[&] { return descriptor->addHistoryDownload(version); }, "History " + id, 0, 4, true},
        {[&] { return descriptor->addBranchDownload(version); }, "Branch " + id, 0, DownloadInfo::BranchDownload,
         true},
    };
    QList<DownloadInfoPtr> added;
    // Without a receiver object the lambda runs directly during the emit, so the entry is in the
    // list before the add call returns.
    QObject::connect(descriptor.get(), &ProjectDescriptor::downloadAdded,
                     [&added](std::shared_ptr<DownloadInfo> entry) { added.append(entry); });
    QList<DownloadInfoPtr> made;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        const DownloadInfoPtr entry = row.add();
        made.append(entry);
        EXPECT_EQ(entry->name, row.name);
        EXPECT_EQ(entry->size, row.size);
        EXPECT_EQ(entry->type, row.type);
        EXPECT_EQ(bool(entry->version), row.hasVersion);
        EXPECT_EQ(bool(entry->file), !row.hasVersion);
        EXPECT_EQ(entry->progress(), 0.0);
        EXPECT_TRUE(entry->isStarted());
        EXPECT_TRUE(entry->peers().isEmpty());
        EXPECT_TRUE(entry->downloadingFrom().isEmpty());
        // Guards takeLast(), which must not be called on an empty list. Taking the entry out also
        // means that the next row has to emit its own signal.
        ASSERT_FALSE(added.isEmpty());
        EXPECT_EQ(added.takeLast(), entry);
    }
    // The list keeps the order in which the entries were added.
    EXPECT_EQ(descriptor->downloads(), made);
    // The type's names end before the history kind.
    EXPECT_EQ(Enum::names<DownloadInfo::Type>(),
              (QStringList{"FileDownload", "EncryptedVersionDownload", "VersionDownload", "BranchDownload"}));
}

TEST_F(DownloadListTest, RemovingReportsTheOutcomeOnceAndTheListKeepsItsOrder)
{
    const DownloadInfoPtr first = descriptor->addVersionDownload(version, false);
    const DownloadInfoPtr second = descriptor->addBranchDownload(version);
    struct Finished {
        DownloadInfoPtr entry;
        bool success;
        EventLog::Event event;
    };
    QList<Finished> finished;
    QObject::connect(descriptor.get(), &ProjectDescriptor::downloadFinished,
                     [&finished](std::shared_ptr<DownloadInfo> entry, bool success, EventLog::Event event) {
                         finished.append({entry, success, event});
                     });

    // A success is reported with a default event, which has no frames.
    descriptor->removeDownload(first, true, EventLog::Event());
    EXPECT_TRUE(descriptor->isDownloading());
    EXPECT_EQ(descriptor->downloads(), QList<DownloadInfoPtr>{second});
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished.at(0).entry, first);
    EXPECT_TRUE(finished.at(0).success);
    EXPECT_TRUE(finished.at(0).event.frames().isEmpty());

    TestSupport::LogCapture capture;
    // Removing an entry that is no longer listed logs a bug and emits nothing, so the success
    // already reported is not followed by a failure.
    descriptor->removeDownload(first, false, failure("gone"));
    EXPECT_EQ(finished.size(), 1);
    EXPECT_TRUE(capture.contains(Severity::Bug, "DownloadInfo Not found"));

    descriptor->removeDownload(second, false, failure("Peer vanished"));
    EXPECT_FALSE(descriptor->isDownloading());
    ASSERT_EQ(finished.size(), 2);
    EXPECT_EQ(finished.at(1).entry, second);
    EXPECT_FALSE(finished.at(1).success);
    const EventLog::Event event = finished.at(1).event;
    // Fatal, because front() on an empty list is undefined.
    ASSERT_EQ(event.frames().size(), 1);
    EXPECT_EQ(event.frames().front().description(), "Peer vanished");
}

// The two sets follow different rules. Adding {a, b} and then {c} to the pool gives {a, b, c},
// while setting {a, b} and then {c} as current peers leaves only {c}.
TEST_F(DownloadListTest, ThePeerPoolGrowsWhileTheCurrentPeersAreReplaced)
{
    const DownloadInfoPtr entry = descriptor->addHistoryDownload(version);
    const PeerKey a(PrivateKey::random().publicKey());
    const PeerKey b(PrivateKey::random().publicKey());
    const PeerKey c(PrivateKey::random().publicKey());

    entry->addPeers({a, b});
    entry->addPeers({c});
    EXPECT_EQ(entry->peers(), (QSet<PeerKey>{a, b, c}));
    entry->setDownloadingFrom({a, b});
    entry->setDownloadingFrom({c});
    EXPECT_EQ(entry->downloadingFrom(), QSet<PeerKey>{c});
    // An empty set clears the current peers but leaves the pool at three.
    entry->setDownloadingFrom({});
    EXPECT_TRUE(entry->downloadingFrom().isEmpty());
    EXPECT_EQ(entry->peers().size(), 3);

    // 0.25 is exact in binary, so comparing for equality is sound.
    entry->setProgress(0.25);
    EXPECT_EQ(entry->progress(), 0.25);
}

} // namespace DownloadListTestLocal
