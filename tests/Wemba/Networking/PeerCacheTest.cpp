#include "Support/ChildProcess.h"
#include "Support/Files.h"
#include "Support/LogCapture.h"
#include "Support/SmallDisk.h"
#include "Support/Thrown.h"
#include "Wemba/Networking/Support/Certificates.h"

#include "Wemba/Networking/CertificateDatabase.h"
#include "Wemba/Networking/NameResponseBody.h"
#include "Wemba/Networking/PeerCache.h"
#include "Wemba/Networking/PeerExchangerServer.h"
#include "Wemba/Networking/PersistentPeerKeys.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Util/Utilities.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <memory>

namespace PeerCacheTestLocal {

namespace {

using TestCertificates::make;

QDateTime daysAgo(int days) { return QDateTime::currentDateTimeUtc().addDays(-days); }

QStringList entries(const QString& path)
{
    QStringList names = QDir(path).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    return names;
}

// A device's start: a fresh database with a cache over the same directory.
struct Start {
    Start(const QString& path, const PersistentPeerKeys& keys)
    {
        cache = &database.addListener<PeerCache>(QDir(path), keys);
    }
    void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    CertificateDatabase database;
    PeerCache* cache = nullptr;
};

class PeerCacheTest : public ::testing::Test {
protected:
    QString path() const { return dir.filePath(QStringLiteral("data/peers")); }

    QTemporaryDir dir;
    PersistentPeerKeys persistent;
    PrivateKey alice = PrivateKey::random();
    PrivateKey bob = PrivateKey::random();
};

TEST_F(PeerCacheTest, RestartsKeepOneTypedFilePerPeerAndLoadThemBack)
{
    PeerCertificate latestAlice;
    for (int start = 0; start < 3; ++start) {
        Start device(path(), persistent);
        if (start > 0) {
            // What the previous start wrote is known before any discovery.
            EXPECT_EQ(device.database.getCertificate(alice.publicKey()), latestAlice);
        }
        latestAlice = make(alice, QDateTime::currentDateTimeUtc().addSecs(-100 + start));
        EXPECT_TRUE(device.database.addCertificate(latestAlice, false));
        EXPECT_TRUE(device.database.addCertificate(make(bob, QDateTime::currentDateTimeUtc().addSecs(-100 + start)),
                                                   false));
        device.settle();
    }
    const QStringList expected = {PeerCache::fileName(alice.publicKey()), PeerCache::fileName(bob.publicKey())};
    QStringList sorted = expected;
    sorted.sort();
    EXPECT_EQ(entries(path()), sorted);
    const QString aliceName = PeerCache::fileName(alice.publicKey());
    EXPECT_EQ(aliceName.size(), 43 + int(strlen(".PeerCertificate")));
    EXPECT_FALSE(aliceName.contains(QLatin1Char('+')) || aliceName.contains(QLatin1Char('/')) ||
                 aliceName.contains(QLatin1Char('=')));
    EXPECT_EQ(TestSupport::readFile(QDir(path()).filePath(aliceName)), ModelToBix::convert(latestAlice, true));
}

// One file, written before the start, and what the start does with it.
struct LoadCase {
    const char* name;
    std::function<QByteArray(const PrivateKey&)> content;
    bool persistent;
    const char* suffix;
    bool loaded;
};

TEST_F(PeerCacheTest, StartDeletesWhatItCannotUseAndLoadsTheRest)
{
    const auto typed = [](const PeerCertificate& certificate) { return ModelToBix::convert(certificate, true); };
    const std::vector<LoadCase> cases = {
        {"fresh", [&](const PrivateKey& k) { return typed(make(k, daysAgo(1))); }, false, ".PeerCertificate", true},
        {"capital suffix", [&](const PrivateKey& k) { return typed(make(k, daysAgo(1))); }, false, ".PEERCERTIFICATE",
         true},
        {"broken signature",
         [&](const PrivateKey& k) {
             PeerCertificate certificate = make(k, daysAgo(1));
             QByteArray signature = certificate.signature();
             signature[3] = char(signature[3] ^ 0x40);
             return typed(certificate.signature(signature));
         },
         false, ".PeerCertificate", false},
        {"eight days old", [&](const PrivateKey& k) { return typed(make(k, daysAgo(8))); }, false, ".PeerCertificate",
         false},
        {"eight days old, persistent", [&](const PrivateKey& k) { return typed(make(k, daysAgo(8))); }, true,
         ".PeerCertificate", true},
        {"other record type",
         [&](const PrivateKey&) { return ModelToBix::convert(NameResponseBody(QStringLiteral("tcp://x:1"), {}), true); },
         false, ".PeerCertificate", false},
        {"truncated",
         [&](const PrivateKey& k) {
             const QByteArray bytes = typed(make(k, daysAgo(1)));
             return bytes.left(bytes.size() - 20);
         },
         false, ".PeerCertificate", false},
        {"untyped", [&](const PrivateKey& k) { return ModelToBix::convert(make(k, daysAgo(1)), false); }, false,
         ".PeerCertificate", false},
        {"empty", [&](const PrivateKey&) { return QByteArray(); }, false, ".peercertificate", false},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        const QString peers = root.filePath(QStringLiteral("peers"));
        ASSERT_TRUE(QDir().mkpath(peers));
        const PrivateKey key = PrivateKey::random();
        const QString file = toBase64Url(key.publicKey().encode()) + QString::fromLatin1(c.suffix);
        TestSupport::writeFile(QDir(peers).filePath(file), c.content(key));
        TestSupport::writeFile(QDir(peers).filePath(QStringLiteral("unrelated.txt")), "kept");
        PersistentPeerKeys keys;
        if (c.persistent)
            keys.insert(key.publicKey());

        Start device(peers, keys);
        EXPECT_EQ(device.database.getCertificate(key.publicKey()) != PeerCertificate(), c.loaded);
        EXPECT_EQ(QFile::exists(QDir(peers).filePath(file)), c.loaded);
        EXPECT_TRUE(QFile::exists(QDir(peers).filePath(QStringLiteral("unrelated.txt"))));
    }
}

TEST_F(PeerCacheTest, WritesOnlyCertificatesUpToSevenCalendarDaysOld)
{
    Start device(path(), persistent);
    device.cache->certificateUpdated(make(alice, daysAgo(7)));
    device.cache->certificateUpdated(make(bob, daysAgo(8)));
    EXPECT_EQ(entries(path()), QStringList{PeerCache::fileName(alice.publicKey())});
}

TEST_F(PeerCacheTest, UnwritableDirectoryWarnsAndLeavesTheDatabaseAlone)
{
    Start device(path(), persistent);
    ASSERT_TRUE(QDir(path()).removeRecursively());
    TestSupport::writeFile(path(), "a file where the directory was");
    TestSupport::LogCapture capture;
    const PeerCertificate certificate = make(alice, daysAgo(0));
    EXPECT_TRUE(device.database.addCertificate(certificate, false));
    device.settle();
    EXPECT_EQ(device.database.getCertificate(alice.publicKey()), certificate);
    EXPECT_TRUE(capture.contains(Severity::Warning, QStringLiteral("Could not write peer info for %1.")
                                                        .arg(toBase64Url(alice.publicKey().encode()))))
        << capture.messages().join('\n').toStdString();
}

// On a full disk an updated certificate is not written: the file keeps the
// last certificate that fitted (never an empty or short file), no temporary
// file is left, and a Warning says so; with room again it is written.
TEST_CHILD(peerCacheFullDisk)
{
    const QString disk = args.value(0);
    if (!TestSupport::mountSmallDisk(disk, 64))
        return TestSupport::smallDiskUnavailable;
    PersistentPeerKeys persistent;
    const PrivateKey alice = PrivateKey::random();
    Start device(disk + "/peers", persistent);
    const QString file = QDir(disk + "/peers").filePath(PeerCache::fileName(alice.publicKey()));
    const PeerCertificate first = make(alice, QDateTime::currentDateTimeUtc().addSecs(-100));
    device.cache->certificateUpdated(first);
    if (TestSupport::readFile(file) != ModelToBix::convert(first, true))
        return 2;
    if (!TestSupport::fillDisk(disk + "/filler"))
        return 3;
    TestSupport::LogCapture capture;
    device.cache->certificateUpdated(make(alice, QDateTime::currentDateTimeUtc().addSecs(-50)));
    if (TestSupport::readFile(file) != ModelToBix::convert(first, true))
        return 4;
    if (entries(disk + "/peers") != QStringList{PeerCache::fileName(alice.publicKey())})
        return 5;
    if (!capture.contains(Severity::Warning, QStringLiteral("Could not write peer info for %1.")
                                                 .arg(toBase64Url(alice.publicKey().encode()))))
        return 6;
    if (!QFile::remove(disk + "/filler"))
        return 7;
    const PeerCertificate last = make(alice, QDateTime::currentDateTimeUtc());
    device.cache->certificateUpdated(last);
    return TestSupport::readFile(file) == ModelToBix::convert(last, true) ? 0 : 8;
}

TEST_F(PeerCacheTest, AFullDiskKeepsTheLastWrittenCertificate)
{
    const auto result = TestSupport::runOnSmallDisk("peerCacheFullDisk", {dir.path()});
    if (TestSupport::smallDiskSkipped(result))
        GTEST_SKIP() << "mounting a small tmpfs in a user namespace is not permitted here";
    ASSERT_TRUE(result.exited) << result.err.toStdString();
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
}

TEST_F(PeerCacheTest, DirectoryThatCannotBeCreatedThrows)
{
    TestSupport::writeFile(dir.filePath(QStringLiteral("data")), "not a directory");
    CertificateDatabase database;
    EXPECT_EQ(TestSupport::thrownMessage([&] { database.addListener<PeerCache>(QDir(path()), persistent); }),
              QStringLiteral("Could not create PeerCache datadir"));
}

TEST(PersistentPeerKeys, InsertsAndRemovesUnderConcurrentReads)
{
    PersistentPeerKeys keys;
    const PeerKey a = PrivateKey::random().publicKey();
    const PeerKey b = PrivateKey::random().publicKey();
    const PeerKey c = PrivateKey::random().publicKey();
    keys.insert(a);
    keys.insert(Set<PeerKey>{b, c});
    EXPECT_TRUE(keys.contains(a) && keys.contains(b) && keys.contains(c));
    keys.remove(b);
    EXPECT_FALSE(keys.contains(b));

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            keys.insert(b);
            keys.remove(b);
        }
        stop = true;
    });
    while (!stop)
        EXPECT_TRUE(keys.contains(a));
    writer.join();
    EXPECT_FALSE(keys.contains(b));
}

} // namespace

TEST_F(PeerCacheTest, PushedCertificatesStayWithinTheDatabasesBoundInMemoryAndInFiles)
{
    Start device(path(), persistent);
    const PrivateKey own = PrivateKey::random();
    device.database.pin(own.publicKey());
    ASSERT_TRUE(device.database.addCertificate(make(own, QDateTime::currentDateTimeUtc()), true));
    // A leased peer keeps its certificate and file through the flood.
    device.database.setRetention([key = PeerKey(alice.publicKey())](const PeerKey& k) { return k == key; });
    PeerExchangerServer server(device.database, own.publicKey(), 30);
    const PeerKey caller = bob.publicKey();
    ASSERT_EQ(server.updatePeerCertificate(caller, make(alice, daysAgo(1))).peerKey(), own.publicKey());

    const int pushed = 20000;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < pushed; ++i) {
        server.updatePeerCertificate(caller, make(PrivateKey::random(), now));
        if (i % 500 == 0)
            device.settle();
    }
    device.settle();
    device.settle();

    const int capacity = CertificateDatabase::DefaultCapacity;
    EXPECT_EQ(device.database.size(), capacity);
    const QStringList files = entries(path());
    EXPECT_EQ(files.size(), capacity) << "one file per held certificate, no more";
    EXPECT_TRUE(files.contains(PeerCache::fileName(own.publicKey())));
    EXPECT_TRUE(files.contains(PeerCache::fileName(alice.publicKey())));
    EXPECT_NE(device.database.getCertificate(alice.publicKey()), PeerCertificate());

    // A restart finds the same bound.
    Start again(path(), persistent);
    again.settle();
    EXPECT_EQ(again.database.size(), capacity);
    EXPECT_EQ(entries(path()).size(), capacity);
}

} // namespace PeerCacheTestLocal
