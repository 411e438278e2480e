/*
 * Checks that a PeerCache keeps a directory of certificate files in step with a
 * CertificateDatabase. The cache is added as a listener: while it is constructed it loads the
 * usable files and deletes the unusable ones, and later it writes the certificates that the
 * database accepts. Work caused by the database may wait for the event loop, so tests call settle
 * before they look at the files, while a direct call of certificateUpdated writes at once. Other
 * tests cover full or blocked disks, a flood of pushed certificates, and PersistentPeerKeys under
 * concurrent use.
 */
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

// Sorted by name, so that a result can be compared with a sorted list of expected names.
// Subdirectories are left out.
QStringList entries(const QString& path)
{
    QStringList names = QDir(path).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    return names;
}

// A device's start: a fresh database with a cache over the same directory.
struct Start {
    // The existing files are loaded inside addListener, so the database can be queried as soon as
    // a Start is constructed. The path and keys are the only things that carry over from one Start
    // to the next.
    Start(const QString& path, const PersistentPeerKeys& keys)
    {
        cache = &database.addListener<PeerCache>(QDir(path), keys);
    }
    void settle()
    {
        // A handler run in one round may post further events, so a single round might not reach
        // the file writes.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    CertificateDatabase database;
    // Borrowed from the database's addListener and not deleted here. It serves tests that call the
    // cache directly, without the database in between.
    PeerCache* cache = nullptr;
};

class PeerCacheTest : public ::testing::Test {
protected:
    // Neither data nor peers exists in a new temporary directory, so the cache has to create both
    // levels.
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
        // Each start makes a fresher certificate than the one just loaded, 100, 99 and then 98
        // seconds old, so that it replaces the loaded one yet never lies in the future.
        latestAlice = make(alice, QDateTime::currentDateTimeUtc().addSecs(-100 + start));
        EXPECT_TRUE(device.database.addCertificate(latestAlice, false));
        EXPECT_TRUE(device.database.addCertificate(make(bob, QDateTime::currentDateTimeUtc().addSecs(-100 + start)),
                                                   false));
        device.settle();
    }
    const QStringList expected = {PeerCache::fileName(alice.publicKey()), PeerCache::fileName(bob.publicKey())};
    // The keys are random, so which of the two names sorts first changes from run to run.
    QStringList sorted = expected;
    sorted.sort();
    EXPECT_EQ(entries(path()), sorted);
    const QString aliceName = PeerCache::fileName(alice.publicKey());
    // A key of 32 bytes is 256 bits, which at 6 bits a character takes 43 characters of Base64
    // without padding.
    EXPECT_EQ(aliceName.size(), 43 + int(strlen(".PeerCertificate")));
    // These are the characters in which plain Base64 differs from the URL form. A slash would also
    // split the name into a path.
    EXPECT_FALSE(aliceName.contains(QLatin1Char('+')) || aliceName.contains(QLatin1Char('/')) ||
                 aliceName.contains(QLatin1Char('=')));
    // The file holds the typed form of the last certificate alone; the two earlier ones were
    // replaced, not appended to.
    EXPECT_EQ(TestSupport::readFile(QDir(path()).filePath(aliceName)), ModelToBix::convert(latestAlice, true));
}

// One file, written before the start, and what the start does with it.
struct LoadCase {
    const char* name;
    // Receives the key that also names the file, so a case can spoil the content while the name
    // stays right.
    std::function<QByteArray(const PrivateKey&)> content;
    // Whether the key is in the PersistentPeerKeys given to the cache, which lifts the age limit.
    bool persistent;
    const char* suffix;
    // Stands for two results at once: the certificate is in the database and its file is still
    // there. A file that is not loaded is deleted.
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
             // Flips one bit, so the record still parses with a signature of the right length and
             // only the verification can reject it.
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
             // Cuts the end off an otherwise good record, so its type identifier at the front is
             // still intact.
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
        // Built by hand rather than with PeerCache::fileName, because the cases vary the spelling
        // of the suffix.
        const QString file = toBase64Url(key.publicKey().encode()) + QString::fromLatin1(c.suffix);
        TestSupport::writeFile(QDir(peers).filePath(file), c.content(key));
        TestSupport::writeFile(QDir(peers).filePath(QStringLiteral("unrelated.txt")), "kept");
        PersistentPeerKeys keys;
        if (c.persistent)
            keys.insert(key.publicKey());

        Start device(peers, keys);
        // For a key it does not hold, the database returns an empty certificate, which is what the
        // comparison relies on.
        EXPECT_EQ(device.database.getCertificate(key.publicKey()) != PeerCertificate(), c.loaded);
        EXPECT_EQ(QFile::exists(QDir(peers).filePath(file)), c.loaded);
        // Files without the certificate suffix do not belong to the cache and must survive every
        // start.
        EXPECT_TRUE(QFile::exists(QDir(peers).filePath(QStringLiteral("unrelated.txt"))));
    }
}

TEST_F(PeerCacheTest, WritesOnlyCertificatesUpToSevenCalendarDaysOld)
{
    Start device(path(), persistent);
    // Calls the cache directly, so the age rule is tested without anything the database might
    // refuse. Neither key is persistent: seven days gets a file, eight days gets none.
    device.cache->certificateUpdated(make(alice, daysAgo(7)));
    device.cache->certificateUpdated(make(bob, daysAgo(8)));
    EXPECT_EQ(entries(path()), QStringList{PeerCache::fileName(alice.publicKey())});
}

TEST_F(PeerCacheTest, UnwritableDirectoryWarnsAndLeavesTheDatabaseAlone)
{
    Start device(path(), persistent);
    // The directory is replaced only after the start, because a cache that cannot create its
    // directory throws while it is constructed.
    ASSERT_TRUE(QDir(path()).removeRecursively());
    TestSupport::writeFile(path(), "a file where the directory was");
    TestSupport::LogCapture capture;
    const PeerCertificate certificate = make(alice, daysAgo(0));
    // The database accepts the certificate before the write is tried, and the failed write must
    // not take it back out.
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
    // The filler lies beside the peers directory, so it uses up the room without showing up in
    // entries.
    if (!TestSupport::fillDisk(disk + "/filler"))
        return 3;
    TestSupport::LogCapture capture;
    // Fresher than the first certificate, so age is no reason to leave it unwritten and only the
    // lack of room can stop it.
    device.cache->certificateUpdated(make(alice, QDateTime::currentDateTimeUtc().addSecs(-50)));
    if (TestSupport::readFile(file) != ModelToBix::convert(first, true))
        return 4;
    if (entries(disk + "/peers") != QStringList{PeerCache::fileName(alice.publicKey())})
        return 5;
    if (!capture.contains(Severity::Warning, QStringLiteral("Could not write peer info for %1.")
                                                 .arg(toBase64Url(alice.publicKey().encode()))))
        return 6;
    // Removing the filler gives the room back, and the same cache object has to recover without a
    // restart.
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
    // The exit code means something only if the child ended by itself, so this is checked first.
    ASSERT_TRUE(result.exited) << result.err.toStdString();
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
}

TEST_F(PeerCacheTest, DirectoryThatCannotBeCreatedThrows)
{
    // A plain file named data blocks the parent of the peers directory, so the path cannot be
    // created. The exception of the cache's constructor comes out through addListener.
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
    // The writer changes only b while this thread keeps asking for a, which must be found at any
    // moment, even in the middle of a change.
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
    // Each round of the writer ends with a removal, so b is absent once the thread is joined.
    EXPECT_FALSE(keys.contains(b));
}

} // namespace

namespace {

// What the files of a directory take on disk.
qint64 diskBytes(const QString& path)
{
    qint64 total = 0;
    // Adds up storageCost rather than plain file lengths, so that the sum counts in the same
    // measure as the database's class.
    for (const QFileInfo& file : QDir(path).entryInfoList(QDir::Files | QDir::NoDotAndDotDot))
        total += CertificateDatabase::storageCost(int(file.size()));
    return total;
}

// A certificate of a fresh key whose document has about the given size.
PeerCertificate stranger(const QDateTime& freshness, int bytes)
{
    const PrivateKey key = PrivateKey::random();
    PeerCertificate certificate = make(key, freshness, {TestCertificates::id(1)}, {}, false);
    // The size without the filler: the unsigned document plus room for the signature. One
    // extension of x bytes makes up the rest, so with a base of 300 a request for 3000 gets 2700
    // of them.
    const int base = ModelToBix::convert(certificate, true).size() + PublicKey::signedDigestBytes + 8;
    certificate.extensions({QByteArray(bytes - base, 'x')});
    // Signed last, because the signature covers the extensions and would not verify if they were
    // set afterwards.
    certificate.sign(key);
    return certificate;
}

// Strangers push valid certificates of fresh keys, the largest the database
// takes and larger ones, from many connections: the peers directory stays
// within 32 MB, the own certificate and a member's are kept, and a restart
// finds the same.
TEST_F(PeerCacheTest, AFloodOfLargePushedCertificatesKeepsTheDirectoryWithin32MB)
{
    Start device(path(), persistent);
    const PrivateKey own = PrivateKey::random();
    ASSERT_TRUE(device.database.addCertificate(make(own, QDateTime::currentDateTimeUtc()), true));
    const PeerKey member = alice.publicKey();
    // Marks alice as the member to keep. The key is captured by value, as the database goes on
    // using the predicate after this line.
    device.database.setRetention([member](const PeerKey& k) { return k == member; });
    PeerExchangerServer server(device.database, own.publicKey(), 30);
    ASSERT_EQ(server.updatePeerCertificate(bob.publicKey(), make(alice, daysAgo(1))).peerKey(), own.publicKey());

    const QDateTime now = QDateTime::currentDateTimeUtc();
    const int largest = CertificateDatabase::MaxCertificateBytes;
    // As many of the largest certificates as would fill the capacity, and 200 more, so that the
    // database must drop some.
    const int pushes = int(CertificateDatabase::DefaultByteCapacity / largest) + 200;
    PeerKey caller;
    for (int i = 0; i < pushes; ++i) {
        // A new caller every 100 pushes stands for many connections, so no single one sends the
        // whole flood.
        if (i % 100 == 0)
            caller = PrivateKey::random().publicKey();
        // Every tenth push has 60000 bytes, more than the database takes. The answer is the own
        // certificate whether or not the pushed one was kept.
        const PeerCertificate answer = server.updatePeerCertificate(caller, stranger(now, i % 10 ? largest : 60000));
        ASSERT_EQ(answer.peerKey(), own.publicKey()) << i;
        // Lets the cache write and delete during the flood too, not just once at its end.
        if (i % 200 == 0)
            device.settle();
    }
    device.settle();
    device.settle();

    const qint64 limit = qint64(32) << 20;
    EXPECT_LE(device.database.storedBytes(), CertificateDatabase::DefaultByteCapacity);
    EXPECT_LE(diskBytes(path()), limit);
    EXPECT_EQ(entries(path()).size(), device.database.size()) << "one file per held certificate";
    for (const QString& name : {PeerCache::fileName(own.publicKey()), PeerCache::fileName(alice.publicKey())})
        EXPECT_TRUE(entries(path()).contains(name)) << name.toStdString();

    // Opens the same directory a second time while the first start still exists, so that the two
    // databases can be compared.
    Start again(path(), persistent);
    again.settle();
    EXPECT_EQ(again.database.size(), device.database.size());
    EXPECT_LE(diskBytes(path()), limit);
}

// A directory of more than the database holds, as an older version or a
// larger capacity left it: what the database drops while loading, and what
// it refuses, is deleted.
TEST_F(PeerCacheTest, StartDeletesTheFilesOfCertificatesTheDatabaseDoesNotKeep)
{
    ASSERT_TRUE(QDir().mkpath(path()));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < 6; ++i) {
        // Two files are too large for the database and four are small. With room for three, the
        // large ones are refused and one small one is dropped, which leaves three files.
        const PeerCertificate certificate = stranger(now, i < 2 ? 60000 : 3000);
        TestSupport::writeFile(QDir(path()).filePath(PeerCache::fileName(certificate.peerKey())),
                               ModelToBix::convert(certificate, true));
    }
    CertificateDatabase database(nullptr, 3);
    database.addListener<PeerCache>(QDir(path()), persistent);
    QCoreApplication::processEvents();
    EXPECT_EQ(database.size(), 3);
    QStringList held;
    // All certificates are equally fresh, so the test does not say which small one goes. It takes
    // the expected names from what the database holds.
    for (const PeerKey& key : database.peers())
        held.append(PeerCache::fileName(key));
    held.sort();
    EXPECT_EQ(entries(path()), held);
}

} // namespace

} // namespace PeerCacheTestLocal
