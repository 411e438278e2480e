/*
 * Checks how a secret is kept on disk, where a small metadata file "current" names one value held
 * by a back end. Replacing the secret writes a new value and a "next" file first, then makes
 * "next" the current one and drops the old value. The tests drive this through the store, then
 * read or damage the files directly and open a new store on the same directory. The rule behind
 * many of them is that an absent store and an unreadable one differ: the first is empty, the
 * second throws. Opening a store has effects of its own, as it promotes a leftover "next" and
 * narrows the directory's permissions.
 */
#include "Pylvan/SecretStore.h"

#include "Pylvan/ChecksummedFile.h"
#include "Pylvan/SecureStorePlaintext.h"
#include "Wemba/Logging/RuntimeException.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>

#include <unistd.h>

namespace SecretStoreTestLocal {

namespace {

class SecretStoreTest : public ::testing::Test {
protected:
    // The fixture does not create this directory, so a test can see whether a store did.
    QString directory() const { return _dir.filePath("data/private"); }
    QString current() const { return directory() + "/current"; }
    QString next() const { return directory() + "/next"; }

    QByteArray metadata() const { return ChecksummedFile::readFile(current()); }
    // The metadata is 49 bytes: a format byte, 32 bytes of key id from offset 1 and 16 bytes of
    // salt from offset 33. The file is read again on each call, so after an update the path is
    // that of the new value.
    QString valuePath() const { return _backEnd.keyPath(metadata().mid(1, 32)); }
    QByteArray storedValue() const { return ChecksummedFile::readFile(valuePath()); }

    // Gives the message of a RuntimeException, or an empty text when nothing was thrown. A call
    // that merely returns false therefore counts as no error, and other exceptions pass through to
    // the test.
    static QString errorOf(const std::function<void()>& action)
    {
        try {
            action();
        } catch (const RuntimeException& e) {
            return e.message();
        }
        return QString();
    }

    // Writes the bytes as they are, without the checksum that ChecksummedFile adds, so that a test
    // can plant damaged files.
    static bool writeRaw(const QString& path, const QByteArray& data)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
    }

    // Whatever is not one of the two metadata files counts as a value here, so a leftover of any
    // other name would show up too.
    QStringList valueFiles() const
    {
        QStringList files = QDir(directory()).entryList(QDir::Files);
        files.removeAll("current");
        files.removeAll("next");
        return files;
    }

    // Declared before the back end, whose initializer takes its path from it.
    QTemporaryDir _dir;
    SecureStorePlaintext _backEnd{_dir.filePath("data/private")};
};

const QByteArray deviceKey = QByteArray::fromHex(
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

} // namespace

TEST_F(SecretStoreTest, FreshDirectoryHoldsNoSecret)
{
    SecretStore store(directory(), _backEnd);
    // Started after the store was built, so both messages counted come from hasSecret().
    TestSupport::LogCapture capture;
    EXPECT_FALSE(store.hasSecret());
    EXPECT_EQ(capture.count(Severity::Verbose), 2);
    EXPECT_FALSE(SecretStore::hasSecret(directory()));
    // With no store at all, reading gives an empty result and no exception.
    EXPECT_TRUE(store.getSecret(QString()).isEmpty());
    EXPECT_FALSE(store.storeSecret(QByteArray(), QString()));
    // Neither the queries nor the refused storing of an empty secret may create the directory.
    EXPECT_FALSE(QFileInfo::exists(directory()));
}

TEST_F(SecretStoreTest, PlainSecretIsStoredAsCurrentAndOneValueFile)
{
    SecretStore store(directory(), _backEnd);
    ASSERT_TRUE(store.storeSecret(deviceKey, QString()));

    const QByteArray meta = metadata();
    ASSERT_EQ(meta.size(), 49);
    EXPECT_EQ(meta.at(0), 0);
    // Without a password the salt is all zeros.
    EXPECT_EQ(meta.mid(33), QByteArray(16, '\0'));
    const QString name = QFileInfo(valuePath()).fileName();
    EXPECT_EQ(name.size(), 43);
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{43}$").match(name).hasMatch()) << name.toStdString();
    // The file name is the Keccak-256 hash of the key id, not the id itself. 32 bytes take 44
    // characters in base64, the last one padding, which leaves 43.
    EXPECT_EQ(name, QString::fromLatin1(QCryptographicHash::hash(meta.mid(1, 32), QCryptographicHash::Keccak_256)
                                            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
    // The leading byte tells how the value is stored: 0 for plain, 1 for protected by a password.
    EXPECT_EQ(storedValue(), QByteArray(1, '\0') + deviceKey);
    EXPECT_EQ(valueFiles(), QStringList{name});
    EXPECT_FALSE(QFileInfo::exists(next()));

    EXPECT_TRUE(store.hasSecret());
    EXPECT_FALSE(store.needsPassword());
    EXPECT_EQ(store.getSecret(QString()), deviceKey);
    // A password that is not needed is an error and is not quietly ignored.
    EXPECT_EQ(errorOf([&] { store.getSecret("password"); }), QStringLiteral("Password supplied but not needed."));

    // A second storage is refused and changes nothing.
    EXPECT_FALSE(store.storeSecret("other", QString()));
    EXPECT_EQ(metadata(), meta);
    // A new store object has to read the files, so this checks the disk and not something the
    // first object remembers.
    EXPECT_EQ(SecretStore(directory(), _backEnd).getSecret(QString()), deviceKey);
}

TEST_F(SecretStoreTest, DirectoryAndFilesAreOwnerOnly)
{
    SecretStore store(directory(), _backEnd);
    ASSERT_TRUE(store.storeSecret(deviceKey, QString()));
    const auto ownerAll = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    const auto groupOrOther = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                              QFile::WriteOther | QFile::ExeOther;
    // Masked to these nine bits, because Qt also reports separate flags for the current user.
    EXPECT_EQ(QFileInfo(directory()).permissions() & (ownerAll | groupOrOther), ownerAll);
    for (const QString& path : {current(), valuePath()})
        EXPECT_EQ(QFileInfo(path).permissions() & (ownerAll | groupOrOther), QFile::ReadOwner | QFile::WriteOwner)
            << path.toStdString();
    // An update writes new files, so their permissions are checked again.
    ASSERT_TRUE(store.updateSecret("second", QString()));
    EXPECT_EQ(QFileInfo(current()).permissions() & groupOrOther, QFile::Permissions());
    EXPECT_EQ(QFileInfo(valuePath()).permissions() & groupOrOther, QFile::Permissions());
}

TEST_F(SecretStoreTest, PasswordProtectsTheValueAndCanBeChangedAndRemoved)
{
    SecretStore store(directory(), _backEnd);
    ASSERT_TRUE(store.storeSecret(deviceKey, "correct horse"));
    EXPECT_EQ(storedValue().at(0), 1);
    // 97 bytes for this 64-byte key, against 65 when it is stored plain.
    EXPECT_EQ(storedValue().size(), 1 + 16 + deviceKey.size() + 16);
    EXPECT_FALSE(storedValue().contains(deviceKey));
    EXPECT_NE(metadata().mid(33), QByteArray(16, '\0'));
    EXPECT_TRUE(store.needsPassword());
    // A missing password throws, while a wrong one gives an empty result, so a caller has to
    // handle both.
    EXPECT_EQ(errorOf([&] { store.getSecret(QString()); }), QStringLiteral("Password needed but not supplied."));
    EXPECT_TRUE(store.getSecret("wrong horse").isEmpty());
    EXPECT_FALSE(store.updatePassword("wrong horse", "new"));
    // The failed password change must not have touched the value.
    EXPECT_EQ(store.getSecret("correct horse"), deviceKey);

    // Fetched before the change, because afterwards valuePath() leads to the new file.
    const QString oldValue = valuePath();
    // An empty new password removes the protection and the value is written plain again.
    ASSERT_TRUE(store.updatePassword("correct horse", QString()));
    EXPECT_FALSE(store.needsPassword());
    EXPECT_EQ(metadata().mid(33), QByteArray(16, '\0'));
    EXPECT_EQ(storedValue(), QByteArray(1, '\0') + deviceKey);
    EXPECT_FALSE(QFileInfo::exists(oldValue));
    EXPECT_FALSE(QFileInfo::exists(next()));
    // Counting the files shows that a change does not leave old values behind.
    EXPECT_EQ(valueFiles().size(), 1);

    // The way back: the old password is empty because the store has none at this point.
    ASSERT_TRUE(store.updatePassword(QString(), "battery staple"));
    EXPECT_TRUE(store.needsPassword());
    EXPECT_EQ(storedValue().at(0), 1);
    EXPECT_EQ(store.getSecret("battery staple"), deviceKey);
    EXPECT_EQ(valueFiles().size(), 1);
}

TEST_F(SecretStoreTest, UpdateSecretReplacesTheValueInTwoPhases)
{
    SecretStore store(directory(), _backEnd);
    // A password can only be changed on an existing secret, whereas updateSecret() below also
    // works on an empty store.
    EXPECT_EQ(errorOf([&] { store.updatePassword(QString(), "x"); }),
              QStringLiteral("No secret present to change password on."));
    ASSERT_TRUE(store.updateSecret("first", QString()));
    // Each update stores under a new key id. The first path has to be kept now, or its removal
    // could not be checked.
    const QString firstValue = valuePath();
    ASSERT_TRUE(store.updateSecret("second", QString()));
    EXPECT_EQ(store.getSecret(QString()), QByteArray("second"));
    EXPECT_FALSE(QFileInfo::exists(firstValue));
    EXPECT_FALSE(QFileInfo::exists(next()));
    EXPECT_EQ(valueFiles(), QStringList{QFileInfo(valuePath()).fileName()});
}

TEST_F(SecretStoreTest, LeftoverNextIsPromotedByTheNextStore)
{
    {
        // The inner block ends this store before the files are planted; the one opened below then
        // finds "next" when it starts.
        SecretStore store(directory(), _backEnd);
        ASSERT_TRUE(store.storeSecret("old", QString()));
    }
    // An update interrupted after its first phase: new value and "next" written.
    const QByteArray keyId(32, 'k');
    ASSERT_TRUE(_backEnd.putSecret(keyId, QByteArray(1, '\0') + "new"));
    // Well-formed metadata of 1 + 32 + 16 = 49 bytes with a valid checksum, naming the value just
    // written.
    ASSERT_TRUE(ChecksummedFile::writeFile(next(), QByteArray(1, '\0') + keyId + QByteArray(16, '\0')));

    SecretStore store(directory(), _backEnd);
    // Nothing was called on the store yet, so the promotion happens in its constructor.
    EXPECT_FALSE(QFileInfo::exists(next()));
    EXPECT_EQ(store.getSecret(QString()), QByteArray("new"));
}

TEST_F(SecretStoreTest, CorruptNextStaysAndCurrentRemainsInForce)
{
    {
        SecretStore store(directory(), _backEnd);
        ASSERT_TRUE(store.storeSecret("kept", QString()));
    }
    // Raw bytes without a valid checksum, so this "next" cannot be promoted.
    ASSERT_TRUE(writeRaw(next(), QByteArray(60, 'x')));
    // Started before the store is built, because the error is logged during construction.
    TestSupport::LogCapture capture;
    SecretStore store(directory(), _backEnd);
    EXPECT_EQ(capture.count(Severity::Error), 1) << capture.messages().join('\n').toStdString();
    // The unreadable file is neither promoted nor deleted.
    EXPECT_TRUE(QFileInfo::exists(next()));
    EXPECT_TRUE(store.hasSecret());
    EXPECT_EQ(store.getSecret(QString()), QByteArray("kept"));
}

// A store that exists but cannot be read must stop the caller: treating it as
// empty would make start-up generate a new device identity over it.
TEST_F(SecretStoreTest, DamagedMetadataIsAnErrorNeverAnEmptyStore)
{
    {
        SecretStore store(directory(), _backEnd);
        ASSERT_TRUE(store.storeSecret(deviceKey, QString()));
    }
    // The file's bytes with their checksum, as the starting point for the damaged variants.
    const QByteArray good = ChecksummedFile::encode(metadata());
    QByteArray flipped = good;
    // Flips a single bit, which leaves the length right and has to be caught by the checksum.
    flipped[20] = static_cast<char>(flipped[20] ^ 0x04);
    QByteArray oversized = good;
    oversized[4] = '\x7f';
    struct Case {
        const char* name;
        QString file;
        QByteArray data;
    };
    const std::vector<Case> cases = {
        {"empty current", "current", QByteArray()},
        {"truncated current", "current", good.left(30)},
        {"current one byte short", "current", good.left(good.size() - 1)},
        {"bit-flipped current", "current", flipped},
        {"current with oversized length", "current", oversized},
        {"only a corrupt next", "next", flipped},
    };
    for (const Case& c : cases) {
        // Both metadata files go before each case, so the planted file is the only metadata. The
        // value file stays throughout.
        QFile::remove(current());
        QFile::remove(next());
        ASSERT_TRUE(writeRaw(directory() + "/" + c.file, c.data));
        // Construction and query are both inside, since the error may come from either.
        const QString message = errorOf([&] {
            SecretStore store(directory(), _backEnd);
            store.hasSecret();
        });
        EXPECT_EQ(message, QStringLiteral("Secret store exists but cannot be read")) << c.name;
        EXPECT_FALSE(errorOf([&] { SecretStore::hasSecret(directory()); }).isEmpty()) << c.name;
        // It has to throw: a plain false would leave the message empty and fail here.
        EXPECT_FALSE(errorOf([&] { SecretStore(directory(), _backEnd).storeSecret("new key", QString()); }).isEmpty())
            << c.name;
        EXPECT_FALSE(errorOf([&] { SecretStore(directory(), _backEnd).getSecret(QString()); }).isEmpty()) << c.name;
        QFile file(directory() + "/" + c.file);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // After all these attempts the damaged file still holds the same bytes, so nothing was
        // written over it.
        EXPECT_EQ(file.readAll(), c.data) << c.name;
    }
}

// Every file of the directory with its bytes.
QMap<QString, QByteArray> filesOf(const QString& directory)
{
    // A map is ordered by name, so two snapshots compare equal whatever order the directory lists
    // its files in.
    QMap<QString, QByteArray> files;
    for (const QString& name : QDir(directory).entryList(QDir::Files | QDir::Hidden)) {
        QFile file(directory + "/" + name);
        files.insert(name, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>"));
    }
    return files;
}

// A value with no readable metadata naming it is a store that has lost its
// metadata (deleted, or not yet on the disk when the power went), never an
// empty one: a new secret must not be stored beside it.
TEST_F(SecretStoreTest, ValueWithoutMetadataIsAnErrorNeverAnEmptyStore)
{
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const std::vector<Case> cases = {
        {"current deleted", [&] { QFile::remove(current()); }},
        {"current and next deleted", [&] {
             QFile::remove(current());
             QFile::remove(next());
         }},
        {"only a value file", [&] {
             // Deletes everything except the first value file. valueFiles() is evaluated again on
             // each pass, but its first entry is never the one deleted, so the answer stays the
             // same.
             for (const QString& name : QDir(directory()).entryList(QDir::Files))
                 if (name != valueFiles().value(0))
                     QFile::remove(directory() + "/" + name);
         }},
        {"a value file of another key", [&] {
             // The path has to be worked out first, because it is read from the file removed on
             // the next line.
             const QString value = valuePath();
             QFile::remove(current());
             // 43 letters have the form of a value name without being the hash of the stored key
             // id. The form alone is enough to count as a lost store.
             QFile::rename(value, directory() + "/" + QString(43, 'A'));
         }},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty place, so files renamed or left by the one before do not
        // count.
        QDir(directory()).removeRecursively();
        {
            SecretStore store(directory(), _backEnd);
            ASSERT_TRUE(store.storeSecret(deviceKey, QString()));
            // The update makes this a store that has already gone through a switch from one value
            // to another.
            ASSERT_TRUE(store.updateSecret("second key", QString())) << c.name;
        }
        c.damage();
        const QMap<QString, QByteArray> before = filesOf(directory());
        // Makes sure that the damage took effect; otherwise the checks below would look at an
        // intact store.
        ASSERT_FALSE(before.contains("current")) << c.name;
        EXPECT_EQ(errorOf([&] { SecretStore::hasSecret(directory()); }),
                  QStringLiteral("Secret store exists but cannot be read"))
            << c.name;
        EXPECT_FALSE(errorOf([&] { SecretStore(directory(), _backEnd).storeSecret("new key", QString()); }).isEmpty())
            << c.name;
        EXPECT_FALSE(errorOf([&] { SecretStore(directory(), _backEnd).getSecret(QString()); }).isEmpty()) << c.name;
        // Compares names and contents, so neither a new file nor a changed one goes unnoticed.
        EXPECT_TRUE(filesOf(directory()) == before) << c.name;
    }
}

// What an interrupted write leaves besides the values (temporary files, which
// carry a suffix) and other files do not make a store.
TEST_F(SecretStoreTest, FilesThatAreNoValuesLeaveTheStoreEmpty)
{
    ASSERT_TRUE(QDir().mkpath(directory()));
    // Each name misses the form of a value by a little: a suffix, one character too few or too
    // many, or 43 characters of which the last is "=", which is outside the alphabet.
    for (const QString& name : {QString(43, 'A') + ".Xy12Zq", QString(42, 'A'), QString(44, 'A'), QString(42, 'A') + "=",
                                QString("current.Ab12Cd"), QString("notes.txt")})
        ASSERT_TRUE(writeRaw(directory() + "/" + name, "x"));
    SecretStore store(directory(), _backEnd);
    EXPECT_FALSE(store.hasSecret());
    // Storing works with these files present, so they do not block a first secret.
    EXPECT_TRUE(store.storeSecret(deviceKey, QString()));
    EXPECT_EQ(SecretStore(directory(), _backEnd).getSecret(QString()), deviceKey);
}

TEST_F(SecretStoreTest, DirectoryThatCannotBeSearchedIsRefused)
{
    {
        SecretStore store(directory(), _backEnd);
        ASSERT_TRUE(store.storeSecret(deviceKey, QString()));
    }
    // A file in place of the directory.
    const QString file = _dir.filePath("file/private");
    ASSERT_TRUE(QDir().mkpath(_dir.filePath("file")));
    ASSERT_TRUE(writeRaw(file, "not a directory"));
    // A path that exists but cannot be listed is reported as an error and not as "no secret".
    EXPECT_EQ(errorOf([&] { SecretStore::hasSecret(file); }), QStringLiteral("Secret store exists but cannot be read"));

    // Permission bits do not stop root, so the rest would prove nothing there. The checks above
    // have already run.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every directory; the daemon test covers this as another user";
    // The first set lacks the right to list the directory, the second the right to reach files in
    // it, the third both.
    const std::vector<QFile::Permissions> damaged = {QFile::WriteOwner | QFile::ExeOwner,
                                                     QFile::ReadOwner | QFile::WriteOwner,
                                                     QFile::Permissions(QFile::WriteOwner)};
    for (const QFile::Permissions permissions : damaged) {
        ASSERT_TRUE(QFile::setPermissions(directory(), permissions));
        EXPECT_EQ(errorOf([&] { SecretStore(directory(), _backEnd).hasSecret(); }),
                  QStringLiteral("Secret store exists but cannot be read"));
        // The store gives the owner no rights back.
        EXPECT_EQ(QFileInfo(directory()).permissions() & (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner),
                  permissions);
    }
    // Given back so that the store can be read again and the temporary directory can be removed.
    QFile::setPermissions(directory(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The refused attempts did no harm to the secret.
    EXPECT_EQ(SecretStore(directory(), _backEnd).getSecret(QString()), deviceKey);
}

TEST_F(SecretStoreTest, WidePermissionsAreTightenedToTheOwner)
{
    {
        SecretStore store(directory(), _backEnd);
        ASSERT_TRUE(store.storeSecret(deviceKey, QString()));
    }
    // Read and search rights for everybody, as a directory often gets by default.
    ASSERT_TRUE(QFile::setPermissions(directory(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                       | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                                       | QFile::ExeOther));
    SecretStore store(directory(), _backEnd);
    const auto all = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::WriteGroup
        | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    // The store was only constructed, so the narrowing is done there and not by a later call.
    EXPECT_EQ(QFileInfo(directory()).permissions() & all, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST_F(SecretStoreTest, MalformedMetadataContentIsRefused)
{
    SecretStore store(directory(), _backEnd);
    ASSERT_TRUE(store.storeSecret(deviceKey, QString()));
    QByteArray wrongFormat = metadata();
    wrongFormat[0] = 1;
    // Written with a correct checksum, so the file itself reads well and the refusal comes from
    // the check of its content.
    ASSERT_TRUE(ChecksummedFile::writeFile(current(), wrongFormat));
    EXPECT_EQ(errorOf([&] { store.getKeySalt(); }), QStringLiteral("Unsupported metadata format"));
    // One byte short of the 49 expected; the 50 bytes further down are one too many.
    ASSERT_TRUE(ChecksummedFile::writeFile(current(), QByteArray(48, '\0')));
    EXPECT_EQ(errorOf([&] { store.getKeySalt(); }), QStringLiteral("Invalid metadata format length"));
    ASSERT_TRUE(ChecksummedFile::writeFile(current(), QByteArray(50, '\0')));
    EXPECT_EQ(errorOf([&] { store.getSecret(QString()); }), QStringLiteral("Invalid metadata format length"));
}

TEST_F(SecretStoreTest, DeletedValueLeavesMetadataThatNoLongerReads)
{
    SecretStore store(directory(), _backEnd);
    ASSERT_TRUE(store.storeSecret(deviceKey, QString()));
    // Removes the value but leaves "current" in place.
    EXPECT_TRUE(store.deleteSecret());
    // hasSecret() goes by the metadata, so it still says yes although the value can no longer be
    // read.
    EXPECT_TRUE(store.hasSecret());
    EXPECT_EQ(errorOf([&] { store.getSecret(QString()); }), QStringLiteral("Empty stored secret data"));
    // For the same reason the store does not count as empty and refuses a new secret.
    EXPECT_FALSE(store.storeSecret("replacement", QString()));
}

TEST_F(SecretStoreTest, ClearRemovesMetadataAndEmptyDirectories)
{
    // Clearing a directory that does not exist counts as success.
    EXPECT_TRUE(SecretStore::clear(directory()));
    {
        SecretStore store(directory(), _backEnd);
        ASSERT_TRUE(store.storeSecret(deviceKey, QString()));
    }
    ASSERT_TRUE(SecretStore::clear(directory()));
    EXPECT_FALSE(QFileInfo::exists(current()));
    // The value file is left behind, so the directory is not empty and has to stay.
    EXPECT_TRUE(QFileInfo::exists(directory()));
    EXPECT_EQ(valueFiles().size(), 1);

    const QString other = _dir.filePath("other/private");
    ASSERT_TRUE(QDir().mkpath(other));
    // Neither content is valid metadata; clearing removes the files without needing to read them.
    ASSERT_TRUE(ChecksummedFile::writeFile(other + "/current", "x"));
    ASSERT_TRUE(ChecksummedFile::writeFile(other + "/next", "y"));
    ASSERT_TRUE(SecretStore::clear(other));
    EXPECT_FALSE(QFileInfo::exists(other));
    // The emptied parent goes as well. The directory above it still contains "data" and remains.
    EXPECT_FALSE(QFileInfo::exists(_dir.filePath("other")));
    EXPECT_TRUE(QFileInfo::exists(_dir.path()));
}

TEST_F(SecretStoreTest, PlaintextBackEndKeepsChecksummedValues)
{
    EXPECT_EQ(_backEnd.name(), QStringLiteral("SecureStorePlaintext"));
    EXPECT_FALSE(_backEnd.hasSecret("id"));
    // Deleting something that is not there succeeds, while reading it throws.
    EXPECT_TRUE(_backEnd.deleteSecret("id"));
    EXPECT_THROW(_backEnd.getSecret("id"), RuntimeException);
    ASSERT_TRUE(_backEnd.putSecret("id", "value"));
    EXPECT_TRUE(_backEnd.hasSecret("id"));
    EXPECT_EQ(_backEnd.getSecret("id"), QByteArray("value"));
    ASSERT_TRUE(writeRaw(_backEnd.keyPath("id"), "garbage"));
    // hasSecret() asks whether the value is present and not whether it is intact; the damage is
    // only found on reading.
    EXPECT_TRUE(_backEnd.hasSecret("id"));
    EXPECT_THROW(_backEnd.getSecret("id"), RuntimeException);
    // A damaged value can still be deleted, since that does not require reading it.
    EXPECT_TRUE(_backEnd.deleteSecret("id"));
    EXPECT_FALSE(_backEnd.hasSecret("id"));
}

} // namespace SecretStoreTestLocal
