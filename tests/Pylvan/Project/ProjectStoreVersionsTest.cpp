/*
 * Checks how project versions are written to the metadata store, loaded by id, and what they
 * answer about details, times and ancestry. The details are encrypted under the content key and
 * stored as a blob, the blob's key goes into a record, and the signed record's own storage key is
 * the version id. Loading goes the same way back and refuses a record that fails on it. Versions
 * reach parents and directories through the store that made them, so these calls need it alive,
 * while details already loaded do not.
 */
#include "Pylvan/Project/ProjectStore.h"

#include "ProjectVersionFixture.h"
#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Serialization/KeyValue/Synchronize.h"
#include "Wemba/Util/Utilities.h"

#include <QCryptographicHash>
#include <QFile>

#include <gtest/gtest.h>

namespace ProjectStoreVersionsTestLocal {

namespace {

using ProjectStoreFixture::at;
using ProjectStoreFixture::ProjectVersionTest;
using TestSupport::LogCapture;
using TestSupport::thrownMessage;

// Counts the stored ciphertexts, so anything written by a call that fails later shows as a higher
// number.
long long metadataKeyCount(ProjectStore& store)
{
    return synchronize<long long>(store.metadata().ciphertext().keyCount(), false);
}

TEST_F(ProjectVersionTest, TheRootVersionIsStoredSignedAndReloads)
{
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const ProjectVersionPtr root = _store->createRootVersion(_deviceKey, _acl, "My project", "About it");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->versionId().size(), 64);
    EXPECT_TRUE(root->parentIds().isEmpty());
    EXPECT_TRUE(root->parents().isEmpty());
    EXPECT_TRUE(root->ancestors().isEmpty());
    EXPECT_EQ(root->name(), QString("My project"));
    EXPECT_EQ(root->description(), QString("About it"));
    EXPECT_EQ(root->projectUuid(), _uuid);
    EXPECT_EQ(root->accessControl(), _acl);
    EXPECT_EQ(root->deviceKey(), _deviceKey.publicKey());
    EXPECT_TRUE(root->projectVersionObject().isValid());
    EXPECT_TRUE(root->isValid());
    // Allows the version's time to lie up to one millisecond before the reading taken above.
    EXPECT_GE(root->timestamp(), before.addMSecs(-1));
    const DirPtr dir = root->root();
    EXPECT_EQ(dir->name(), "root");
    EXPECT_TRUE(dir->entries().isEmpty());
    // A second call gives the same directory object instead of loading another.
    EXPECT_EQ(root->root(), dir);
    // The id is the key of the stored record; the store hands out one object.
    EXPECT_EQ(_store->getVersionById(root->versionId()), root);
    EXPECT_TRUE(_store->metadata().object().reader().has(root->versionId()));

    const QByteArray id = root->versionId();
    _store.reset();
    _store = open();
    const ProjectVersionPtr again = _store->getVersionById(id);
    // The old object is still held, so the reloaded one can't have got its address by chance; the
    // next line compares by value.
    EXPECT_NE(again, root);
    EXPECT_TRUE(*again == *root);
    EXPECT_EQ(again->name(), QString("My project"));
    EXPECT_EQ(again->root()->name(), "root");
}

TEST_F(ProjectVersionTest, LoadingRefusesWhatIsNoVersion)
{
    EXPECT_EQ(thrownMessage([&] { _store->getVersionById(""); }), "Version id is empty.");
    EXPECT_THROW(_store->getVersionById(QByteArray(64, 'x')), NotFoundException);
    EXPECT_EQ(thrownMessage([&] { _store->getVersionById(QByteArray(64, 'x')); }), "ProjectVersion is not found.");

    // A record without signature is not loaded, and not cached either.
    ProjectVersionObject unsigned_;
    unsigned_.uuid(_uuid);
    unsigned_.infoHash(QByteArray(64, 'i'));
    unsigned_.accessControlListObjectHash(QByteArray(64, 'a'));
    // Storing doesn't check the record: it gets a normal id, and the refusal comes only at
    // loading.
    const QByteArray id = _store->metadata().object().put(unsigned_);
    ASSERT_EQ(id.size(), 64);
    {
        LogCapture capture;
        EXPECT_EQ(thrownMessage([&] { _store->getVersionById(id); }), "Could not load project version object.");
        // Asked twice on purpose: had the first attempt cached the record, this one would return
        // it.
        EXPECT_EQ(thrownMessage([&] { _store->getVersionById(id); }), "Could not load project version object.");
    }

    // A closed store is not a missing version.
    _store->close();
    EXPECT_EQ(thrownMessage([&] { _store->getVersionById(QByteArray(64, 'x')); }),
              "OptionalAsyncStore has no child store");
}

TEST_F(ProjectVersionTest, WithoutContentKeyNothingIsWrittenAndNothingDecrypted)
{
    // Written while the content key is still there, so that a complete version exists to be read
    // without it.
    const ProjectVersionPtr root = _store->createRootVersion(_deviceKey, _acl, "Project", "");
    _store.reset();
    ASSERT_TRUE(_settings->remove("contentPrivateKey"));
    // The key is taken from the settings when a store opens, hence the reopening.
    _store = open();
    const long long keys = metadataKeyCount(*_store);
    EXPECT_EQ(thrownMessage([&] { _store->createRootVersion(_deviceKey, _acl, "Other", ""); }),
              "No content key is set");
    // The refused call must not leave a partial record or blob behind.
    EXPECT_EQ(metadataKeyCount(*_store), keys);
    EXPECT_EQ(thrownMessage([&] { _store->storeDirEntry(*tree({})); }), "No content key set.");
    EXPECT_EQ(thrownMessage([&] { _store->loadDirEntry(QByteArray(64, 'r')); }), "No content key set.");

    // The version loads, without details.
    const ProjectVersionPtr readable = _store->getVersionById(root->versionId());
    // The details are unset, not empty: the description was stored as "", and even that is not
    // reported without the key.
    EXPECT_FALSE(readable->name());
    EXPECT_FALSE(readable->description());
    EXPECT_FALSE(readable->rootKey());
    EXPECT_FALSE(readable->isDecryptable());
    EXPECT_EQ(thrownMessage([&] { readable->root(); }), "Unable to decrypt project");
    EXPECT_EQ(thrownMessage([&] { readable->markedOfflineFiles(); }), "Project is not decryptable.");
}

TEST_F(ProjectVersionTest, DetailsAreOneConvergentBlobOfTheirBixLength)
{
    const ProjectVersionPtr root = _store->createRootVersion(_deviceKey, _acl, "Project", "Text");
    const QByteArray infoHash = root->projectVersionObject().infoHash();
    const QByteArray blob = _store->metadata().plaintext()->get(infoHash);
    const ProjectVersionInfo info = *root->versionInfo();
    const QByteArray bix = ModelToBix::convert(info, true);
    // The blob is exactly as long as the serialized details, so the encryption adds neither
    // padding nor a header.
    EXPECT_EQ(blob.size(), bix.size());
    EXPECT_EQ(_contentKey.decrypt(QByteArray(16, '\0'), blob, 0), bix);
    // Equal details give the same blob, so the same key.
    const QByteArray again =
        _store->metadata().plaintext()->put(_contentKey.encrypt(QByteArray(16, '\0'), bix, 0), false);
    EXPECT_EQ(again, infoHash);

    // Details that read back empty or invalid are refused.
    struct Case {
        QByteArray plaintext;
        QString error;
    };
    // The last case is a well-formed record of another type; read as details, it comes out empty.
    const QList<Case> cases{
        {ModelToBix::convert(ProjectVersionInfo(), true), "Could not load project details from empty PV Info"},
        {ModelToBix::convert(ProjectVersionInfo(" bad name", "", {}, QByteArray(64, 'r')), true),
         "Could not load project details from invalid PV Info"},
        {ModelToBix::convert(ProjectVersionObject(), true), "Could not load project details from empty PV Info"},
    };
    for (const Case& c : cases) {
        ProjectVersionObject record = root->projectVersionObject();
        // The copy still carries the root's id, which belongs to the unchanged record. The new id
        // is the key that put() returns below.
        record.id(QByteArray());
        record.infoHash(_store->metadata().plaintext()->put(_contentKey.encrypt(QByteArray(16, '\0'), c.plaintext, 0),
                                                            false));
        // Has to follow the change of infoHash: the copied signature covers the old record and
        // would be a different reason to refuse.
        record.signature(ProjectStoreFixture::signatureAt(record, _deviceKey, at("10:00:00.000")));
        const QByteArray id = _store->metadata().object().put(record);
        LogCapture capture;
        EXPECT_EQ(thrownMessage([&] { _store->getVersionById(id); }), c.error);
    }
}

TEST_F(ProjectVersionTest, KeysFilesAreNamedAndKeyedByTheHashOfTheId)
{
    const QByteArray id = QByteArray(64, 'v');
    // The key is one hash of the id and the name is the hash of that key, so the name does not
    // give the key away. The 32 bytes of the hash are 256 bits, which take 43 characters at 6 bits
    // each without padding.
    const QByteArray key = QCryptographicHash::hash(id, QCryptographicHash::Keccak_256);
    const QString name = toBase64Url(QCryptographicHash::hash(key, QCryptographicHash::Keccak_256));
    EXPECT_EQ(name.size(), 43);
    {
        // The block ends the writer's life before the reader below opens the same file.
        const std::unique_ptr<KeysFile> file = _store->keysFileForVersion(id);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->fileName(), _projectDir.filePath("versionKeyLists/" + name));
        Set<QByteArray> keys;
        keys.insert(QByteArray(32, 'k'));
        ASSERT_TRUE(file->writeKeys(keys));
        ASSERT_TRUE(file->commit());
    }
    // Readable by anyone who knows the id.
    KeysFile reader(_projectDir.filePath("versionKeyLists/" + name), SymmetricKey(key));
    Set<QByteArray> read;
    EXPECT_EQ(reader.readAllKeys(read), 1u);
    EXPECT_TRUE(read.contains(QByteArray(32, 'k')));
    EXPECT_NE(_store->keysFileForVersion(QByteArray(64, 'w'))->fileName(), reader.fileName());

    // A file that does not open: null, with the reason logged.
    QFile broken(_projectDir.filePath("versionKeyLists/" + toBase64Url(QCryptographicHash::hash(
                                          QCryptographicHash::hash(QByteArray(64, 'b'), QCryptographicHash::Keccak_256),
                                          QCryptographicHash::Keccak_256))));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a keys file at all, not even its magic");
    broken.close();
    LogCapture capture;
    EXPECT_FALSE(_store->keysFileForVersion(QByteArray(64, 'b')));
    EXPECT_TRUE(capture.contains(Severity::Error, "Can't create KeysFile instance for project version."));
}

TEST_F(ProjectVersionTest, HistoryTimesAndAncestry)
{
    const DirPtr files = tree({"/a.txt"});
    // The history is a diamond with a tail: a and b both follow root, merge joins them, and
    // onMerge follows merge.
    const ProjectVersionPtr root = storeVersion({}, files, at("09:00:00.000"));
    const ProjectVersionPtr a = storeVersion({root}, files, at("10:00:00.000"), "A");
    const ProjectVersionPtr b = storeVersion({root}, files, at("10:00:05.000"), "B");
    const ProjectVersionPtr merge = storeVersion({a, b}, files);
    const ProjectVersionPtr onMerge = storeVersion({merge}, files, at("11:00:00.000"), "C");

    // Stored without a time of its own, the merge takes its latest parent's time plus one
    // millisecond. The parents are at 10:00:00.000 and 10:00:05.000, so it gets 10:00:05.001 and
    // sorts after both.
    EXPECT_EQ(merge->timestamp(), at("10:00:05.001"));
    EXPECT_EQ(a->timestamp(), at("10:00:00.000"));
    EXPECT_EQ(merge->parents(), (Set<ProjectVersionPtr>{a, b}));
    EXPECT_EQ(onMerge->ancestors(), (Set<ProjectVersionPtr>{merge, a, b, root}));
    // A given version is part of the result only if it is an ancestor of another one: a is in
    // because onMerge descends from it, onMerge itself is not.
    EXPECT_EQ(ProjectVersion::ancestors({a, onMerge}), (Set<ProjectVersionPtr>{merge, a, b, root}));
    EXPECT_EQ(ProjectVersion::ancestors({a, b}), (Set<ProjectVersionPtr>{root}));
    EXPECT_EQ(ProjectVersion::lowestSingleCommonAncestor({a, b}), root);
    // b is an ancestor of onMerge, but the line through a goes around it.
    EXPECT_EQ(ProjectVersion::lowestSingleCommonAncestor({onMerge, b}), root);
    // Here each line from onMerge back to root passes through merge, so one of the two given
    // versions can itself be the answer.
    EXPECT_EQ(ProjectVersion::lowestSingleCommonAncestor({onMerge, merge}), merge);

    EXPECT_TRUE(a->isAncestorOf(merge));
    EXPECT_TRUE(root->isAncestorOf(onMerge));
    EXPECT_FALSE(merge->isAncestorOf(a));
    EXPECT_FALSE(a->isAncestorOf(b));
    EXPECT_FALSE(a->isAncestorOf(a));
    EXPECT_TRUE(*a < *b);

    // Signed in 2014: no time.
    const ProjectVersionPtr old = storeVersion({root}, files, at("10:00:00.000", 2014), "Old");
    // Started after the version was stored, so the single error counted below belongs to the one
    // timestamp() call.
    LogCapture capture;
    EXPECT_TRUE(old->timestamp().isNull());
    EXPECT_EQ(capture.count(Severity::Error), 1);
    EXPECT_TRUE(capture.contains(Severity::Error, "Can't get the project version time stamp."));
}

TEST_F(ProjectVersionTest, PrintTreeDrawsTheHistoryNewestFirst)
{
    const DirPtr files = tree({});
    const ProjectVersionPtr root = storeVersion({}, files, at("09:00:00.000"));
    const ProjectVersionPtr edit = storeVersion({root}, files, at("10:00:00.000"), "E");
    const auto tag = [](const ProjectVersionPtr& v) { return toBase64Url(v->versionId()).left(8); };
    LogCapture capture;
    root->printTree("start");
    edit->printTree("head");
    QStringList drawn;
    // printTree() returns nothing; its drawing is found only as the "result" variable of a trace
    // event.
    for (const LogEvent& event : capture.events()) {
        if (event.severity == Severity::Trace && event.variables.contains("result"))
            drawn.append(event.variables.value("result").toString());
    }
    ASSERT_EQ(drawn.size(), 2);
    EXPECT_EQ(drawn[0], "start:\n" + tag(root) + "\n");
    // Each version has a line of its own with its parents after the arrow. The edit comes first
    // and names root, then root follows without an arrow because it has no parents.
    EXPECT_EQ(drawn[1], "head:\n" + tag(edit) + " ->   " + tag(root) + "\n" + tag(root) + "\n");
}

TEST_F(ProjectVersionTest, VersionsOutlivingTheirStoreAnswerNeutrallyOrThrow)
{
    const ProjectVersionPtr root = _store->createRootVersion(_deviceKey, _acl, "Project", "");
    const ProjectVersionPtr edit = storeVersion({root}, tree({}), at("10:00:00.000"));
    // The versions hold no ownership of the store, so this destroys it although both are still in
    // use.
    _store.reset();
    LogCapture capture;
    EXPECT_TRUE(root->projectUuid().isEmpty());
    EXPECT_FALSE(root->isAncestorOf(edit));
    // One error for each of the two calls above, which answer with an empty or false value instead
    // of throwing.
    EXPECT_EQ(capture.count(Severity::Error), 2);
    EXPECT_TRUE(capture.contains(Severity::Error, "Could not get pointer back to ProjectStore."));
    EXPECT_TRUE(capture.contains(Severity::Error, "Unable to lock a reference to ProjectStore."));
    EXPECT_FALSE(root->hasFileInLocalStorage(File("f", at("10:00:00.000"), 1, QByteArray(64, 'c'))));
    // Parents, directories and decryptability have no neutral answer that a caller could tell from
    // a real one, so these calls throw.
    EXPECT_EQ(thrownMessage([&] { edit->parents(); }), "Could not get pointer back to ProjectStore.");
    EXPECT_EQ(thrownMessage([&] { root->root(); }), "Could not get pointer back to ProjectStore");
    EXPECT_EQ(thrownMessage([&] { root->isDecryptable(); }), "Could not get pointer back to Project.");
    // What was loaded stays readable.
    EXPECT_EQ(root->name(), QString("Project"));
}

} // namespace

} // namespace ProjectStoreVersionsTestLocal
