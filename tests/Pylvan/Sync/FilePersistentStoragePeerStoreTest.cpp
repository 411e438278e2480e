/*
 * Drives the file store of signed storage-peer declarations against a temporary directory and
 * checks both its answers and the files it leaves. A test usually updates one store, then opens a
 * second on the same directory, uuid and device key, so that what it reads back must have come
 * from disk. Further tests feed the store declarations it must refuse, damage files before a load
 * and read the logged errors, and share one store between five threads.
 */
#include "Pylvan/Sync/FilePersistentStoragePeerStore.h"
#include "Pylvan/Sync/SignedRecords.h"
#include "Support/Files.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Util/Utilities.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace FilePersistentStoragePeerStoreTestLocal {

using TestSupport::readFile;
using TestSupport::storagePeerAt;
using TestSupport::thrownMessage;
using TestSupport::utcAt;
using TestSupport::writeFile;

namespace {

// Members initialize in declaration order: the directory path needs the temporary directory, and
// the peer key needs its private key, so neither pair may be swapped. The store's directory itself
// is not created here, which the tests for a missing directory rely on.
class FilePersistentStoragePeerStoreTest : public ::testing::Test {
protected:
    QTemporaryDir _temp;
    QDir _dir{QDir(_temp.path()).filePath("project/persistentStoragePeers")};
    QByteArray _uuid = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    PrivateKey _device = PrivateKey::random();
    PrivateKey _storage = PrivateKey::random();
    PeerKey _storagePeer = _storage.publicKey();

    // Every call builds a fresh store over the same directory, uuid and device key, so a second
    // call shows what was persisted and not what the first store holds in memory.
    std::unique_ptr<FilePersistentStoragePeerStore> open()
    {
        return std::make_unique<FilePersistentStoragePeerStore>(_uuid, _dir, _device);
    }
    PersistentStoragePeer declaration(qint64 enabled, const QString& time, const Set<Extension>& extensions = {})
    {
        return storagePeerAt(_storage, _uuid, enabled, utcAt(time), extensions);
    }
    // Works out the file name separately from the store's own fileName(), so a change of hash or
    // encoding there makes the tests fail instead of moving along with it.
    QString pathOf(const PublicKey& peer) const
    {
        return _dir.filePath(toBase64Url(QCryptographicHash::hash(peer.encode(), QCryptographicHash::Keccak_256)));
    }
};

TEST_F(FilePersistentStoragePeerStoreTest, AStoredDeclarationIsAFileThatAReopenedStoreReads)
{
    const PersistentStoragePeer enabled = declaration(1, "10:00:00.000");
    auto store = open();
    // Opening must not create the directory; the first accepted update does.
    EXPECT_FALSE(_dir.exists());
    ASSERT_TRUE(store->update(enabled));

    const QString path = pathOf(_storagePeer);
    // A 256-bit hash at 6 bits per character takes 43 characters of unpadded base64url.
    EXPECT_EQ(QFileInfo(path).fileName().size(), 43);
    EXPECT_EQ(FilePersistentStoragePeerStore::fileName(_storagePeer), QFileInfo(path).fileName());
    EXPECT_EQ(_dir.entryList(QDir::Files), QStringList({QFileInfo(path).fileName()}));
    const QByteArray bytes = readFile(path);
    const QByteArray plaintext = ModelToBix::convert(enabled, true);
    // The file is the encrypted record, type identifier included, and encryption adds 40 bytes to
    // the plaintext.
    EXPECT_EQ(bytes.size(), plaintext.size() + 40);
    EXPECT_EQ(_device.decrypt(bytes), plaintext);

    auto reopened = open();
    EXPECT_EQ(reopened->persistentStoragePeerObjects(), Set<PersistentStoragePeer>({enabled}));
    EXPECT_EQ(reopened->peerKeys(), Set<PeerKey>({_storagePeer}));
    EXPECT_TRUE(reopened->contains(_storagePeer));
    // The device's key encrypts the files but does not become a storage peer through that.
    EXPECT_FALSE(reopened->contains(_device.publicKey()));
}

TEST_F(FilePersistentStoragePeerStoreTest, UpdatesOfOneDevice)
{
    auto store = open();
    int emitted = 0;
    // Without a receiver object the lambda runs directly inside the emitting call, so the count is
    // current as soon as update() returns.
    QObject::connect(store.get(), &PersistentStoragePeerStore::updated, [&] { ++emitted; });
    const PersistentStoragePeer first = declaration(1, "10:00:00.000");
    ASSERT_TRUE(store->update(first));
    EXPECT_EQ(emitted, 1);
    const QString path = pathOf(_storagePeer);
    const QByteArray written = readFile(path);

    // Neither the identical declaration nor one a millisecond older is taken: update() returns
    // false, and neither the file nor the signal count moves.
    EXPECT_FALSE(store->update(first));
    EXPECT_FALSE(store->update(declaration(0, "09:59:59.999")));
    EXPECT_EQ(readFile(path), written) << "nothing rewritten";
    EXPECT_EQ(emitted, 1);

    // A disabled declaration stays stored and listed as an object; only peerKeys() and contains()
    // leave the peer out.
    const PersistentStoragePeer disabled = declaration(0, "11:00:00.000");
    ASSERT_TRUE(store->update(disabled));
    EXPECT_EQ(emitted, 2);
    EXPECT_TRUE(store->peerKeys().isEmpty());
    EXPECT_FALSE(store->contains(_storagePeer));
    EXPECT_EQ(store->persistentStoragePeerObjects(), Set<PersistentStoragePeer>({disabled}));

    // Disabled to disabled is stored, yet the enabled peers stay the same, so no signal is emitted
    // and the count remains 2.
    const PersistentStoragePeer later = declaration(0, "12:00:00.000");
    ASSERT_TRUE(store->update(later)) << "only the timestamp changed";
    EXPECT_EQ(emitted, 2);
    const PersistentStoragePeer sameTime = declaration(0, "12:00:00.000", {Extension("note", "x", 0)});
    ASSERT_TRUE(store->update(sameTime)) << "same timestamp, other contents";
    EXPECT_EQ(emitted, 2);

    auto reopened = open();
    EXPECT_EQ(reopened->persistentStoragePeerObjects(), Set<PersistentStoragePeer>({sameTime}));
    EXPECT_TRUE(reopened->peerKeys().isEmpty());
}

TEST_F(FilePersistentStoragePeerStoreTest, RefusedDeclarationsChangeNothing)
{
    // Changing the field after signing leaves a signature that no longer matches the contents.
    PersistentStoragePeer forged = declaration(1, "10:00:00.000");
    forged.enabled(0);
    // Here the 2 is in place when the record is made, so the refusal comes from the value and not
    // from a later change.
    PersistentStoragePeer badEnabled = storagePeerAt(_storage, _uuid, 2, utcAt("10:00:00.000"));

    struct Case {
        const char* what;
        PersistentStoragePeer peer;
        QString thrown;
    };
    const std::vector<Case> cases = {
        {"another project", storagePeerAt(_storage, QByteArray(16, 'x'), 1, utcAt("10:00:00.000")),
         "PersistentStoragePeer project uuid mismatch."},
        {"the empty record", PersistentStoragePeer(), "PersistentStoragePeer is empty."},
        {"a forged field", forged, "Invalid PersistentStoragePeer object."},
        {"enabled 2", badEnabled, "Invalid PersistentStoragePeer object."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto store = open();
        int emitted = 0;
        QObject::connect(store.get(), &PersistentStoragePeerStore::updated, [&] { ++emitted; });
        EXPECT_EQ(thrownMessage([&] { store->update(c.peer); }), c.thrown);
        EXPECT_TRUE(store->persistentStoragePeerObjects().isEmpty());
        EXPECT_EQ(emitted, 0);
        EXPECT_FALSE(QFile::exists(pathOf(_storagePeer)));
    }
}

TEST_F(FilePersistentStoragePeerStoreTest, UnreadableFilesCostOnlyThemselves)
{
    const PrivateKey second = PrivateKey::random();
    const PrivateKey third = PrivateKey::random();
    {
        auto store = open();
        ASSERT_TRUE(store->update(declaration(1, "10:00:00.000")));
        ASSERT_TRUE(store->update(storagePeerAt(second, _uuid, 1, utcAt("10:00:00.000"))));
        ASSERT_TRUE(store->update(storagePeerAt(third, _uuid, 1, utcAt("10:00:00.000"))));
    }
    // The contents stay valid and decryptable; only the name no longer matches the peer key.
    const QString renamedFrom = pathOf(second.publicKey());
    const QString renamed = _dir.filePath("renamed");
    ASSERT_TRUE(QFile::rename(renamedFrom, renamed));
    // The third device's file as another device would have written it.
    const PersistentStoragePeer foreign = storagePeerAt(third, _uuid, 1, utcAt("10:00:00.000"));
    writeFile(pathOf(third.publicKey()), PrivateKey::random().encrypt(ModelToBix::convert(foreign, true)));
    writeFile(_dir.filePath("empty"), QByteArray());
    // Its contents are no valid record either, but hidden files are passed over, so the error
    // count below is 3 and not 4.
    writeFile(_dir.filePath(".hidden"), QByteArray("ignored"));

    // Must exist before the store is opened, or errors logged while loading would be missed.
    TestSupport::LogCapture capture;
    auto store = open();
    EXPECT_EQ(store->peerKeys(), Set<PeerKey>({_storagePeer}));
    EXPECT_EQ(capture.count(Severity::Error), 3);
    QStringList reasons;
    for (const LogEvent& event : capture.events()) {
        if (event.message() != "Failed to load PersistentStoragePeer from path.")
            continue;
        const QString path = event.variables.value("entry.filePath()").toString();
        const QString reason = event.variables.value("e.message()").toString();
        if (path == renamed) {
            EXPECT_EQ(reason, "File name should be the hashed PeerKey of the PersistentStoragePeer but isn't. " + renamed);
        }
        reasons << QFileInfo(path).fileName();
    }
    // Directory order and the hashed name of a random key differ between runs, so both lists are
    // sorted before comparing.
    reasons.sort();
    QStringList expected({"empty", "renamed", QFileInfo(pathOf(third.publicKey())).fileName()});
    expected.sort();
    EXPECT_EQ(reasons, expected);
    EXPECT_TRUE(capture.contains(Severity::Error, "Failed to load PersistentStoragePeer from path."));
    bool emptyNamed = false;
    for (const LogEvent& event : capture.events())
        emptyNamed |= event.variables.value("e.message()").toString() == "No contents for file.";
    EXPECT_TRUE(emptyNamed);
}

TEST_F(FilePersistentStoragePeerStoreTest, AMissingDirectoryIsAnEmptyStore)
{
    TestSupport::LogCapture capture;
    auto store = open();
    EXPECT_TRUE(store->persistentStoragePeerObjects().isEmpty());
    EXPECT_TRUE(store->peerKeys().isEmpty());
    EXPECT_EQ(capture.count(Severity::Error), 0);
    EXPECT_FALSE(_dir.exists());
}

TEST_F(FilePersistentStoragePeerStoreTest, AnotherProjectsFileIsRefusedAtLoad)
{
    {
        // Same directory and device key, so the file decrypts and its name fits the peer; the
        // project uuid is all that differs.
        FilePersistentStoragePeerStore other(QByteArray(16, 'x'), _dir, _device);
        ASSERT_TRUE(other.update(storagePeerAt(_storage, QByteArray(16, 'x'), 1, utcAt("10:00:00.000"))));
    }
    TestSupport::LogCapture capture;
    EXPECT_TRUE(open()->persistentStoragePeerObjects().isEmpty());
    // Asserted, not expected, because first() on the next line needs an event.
    ASSERT_EQ(capture.count(Severity::Error), 1);
    EXPECT_EQ(capture.events().first().variables.value("e.message()").toString(), "Project uuid mismatch.");
}

} // namespace

// Declarations stored from three threads while two others list the store: every
// stored peer is listed at the end, and each peer's latest declaration wins.
TEST_F(FilePersistentStoragePeerStoreTest, UpdatesAndListingsFromSeveralThreads)
{
    auto store = open();
    std::vector<PrivateKey> peers;
    for (int i = 0; i < 3; ++i)
        peers.push_back(PrivateKey::random());
    Set<PeerKey> expected;
    for (const PrivateKey& peer : peers)
        expected.insert(peer.publicKey());
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([&] {
            while (!done.load()) {
                // Writers switch peers on and off meanwhile: a listing holds
                // only the three, whichever are on at that moment.
                for (const PeerKey& key : store->peerKeys())
                    EXPECT_TRUE(expected.contains(key));
                store->contains(peers.front().publicKey());
            }
        });
    std::vector<std::thread> writers;
    for (const PrivateKey& peer : peers)
        writers.emplace_back([&, peer] {
            // Timestamps rise from 10:00:00 to 10:00:09, so each update is newer and must return
            // true. The last has 9 % 2 = 1, which leaves every peer enabled.
            for (int second = 0; second < 10; ++second)
                EXPECT_TRUE(store->update(storagePeerAt(peer, _uuid, second % 2,
                                                        utcAt(QStringLiteral("10:00:%1.000").arg(second, 2, 10, QChar('0'))))));
        });
    // Writers are joined before the flag is set: the readers loop until then, so joining them
    // first would never return.
    for (std::thread& writer : writers)
        writer.join();
    done = true;
    for (std::thread& reader : readers)
        reader.join();

    EXPECT_EQ(store->peerKeys(), expected);
    for (const PersistentStoragePeer& declaration : store->persistentStoragePeerObjects())
        EXPECT_EQ(declaration.enabled(), 1);
}

} // namespace FilePersistentStoragePeerStoreTestLocal
