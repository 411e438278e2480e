/*
 * Splits the secret into a value, handed to the back end under a random key id, and a small
 * metadata file that names that id and carries the salt. Writers put the value first and the
 * metadata second, so the metadata names a value that the back end has already accepted. Reading
 * goes the other way: from "current" to the key id, and from there to the value. Storing, updating
 * and reading the secret first ask probeStore(), which throws for a damaged store instead of
 * reporting it as empty. The former value is deleted once updateFiles() has made the new metadata
 * current.
 */
#include "Pylvan/SecretStore.h"

#include "Pylvan/ChecksummedFile.h"
#include "Wemba/Cryptography/ByteArray.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Cryptography/KeyDerivation.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <dirent.h>
#include <unistd.h>

namespace {

constexpr int keyIdSize = 32;
constexpr int metadataSize = 1 + keyIdSize + 16;
constexpr char plainValue = 0;
constexpr char protectedValue = 1;
// The base64url form of a 32-byte digest, without padding.
constexpr int valueFileNameLength = 43;
const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
const QFile::Permissions ownerOnlyDirectory = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// Takes every right of group and others away from the directory; grants none.
void tighten(const QString& directory)
{
    const QFileInfo info(directory);
    if (!info.isDir())
        return;
    // Qt reports the current user's rights as separate User flags beside the Owner flags. They are
    // masked out so that the comparison below sees the mode bits alone; otherwise a directory that
    // is already 0700 would look as if it needed a change.
    const QFile::Permissions permissions =
        info.permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    // An intersection can remove rights but not add them: 0755 becomes 0700, while 0500 stays
    // 0500.
    const QFile::Permissions tightened = permissions & ownerOnlyDirectory;
    if (tightened != permissions)
        QFile::setPermissions(directory, tightened);
}

// Whether the name is that of a value file: 43 characters of the base64url
// alphabet (a temporary file of an interrupted write has a suffix).
bool isValueFileName(const char* name)
{
    int length = 0;
    for (; name[length] != '\0'; ++length) {
        const char c = name[length];
        const bool base64Url = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_';
        // The length test stops the scan at a 44th character, so a longer name is refused without
        // being read to its end.
        if (!base64Url || length >= valueFileNameLength)
            return false;
    }
    return length == valueFileNameLength;
}

[[noreturn]] void refuseUnreadableStore(const QString& directory)
{
    throw RuntimeException(QStringLiteral("Secret store exists but cannot be read"),
                           {{QStringLiteral("directory"), directory}}, HERE);
}

// Whether the directory holds a value file. A directory that exists but
// cannot be listed is refused: what it holds is unknown.
bool holdsValueFile(const QString& directory)
{
    DIR* dir = opendir(QFile::encodeName(directory).constData());
    if (dir == nullptr) {
        // A missing directory holds nothing, which is a normal answer before the first storage.
        // Any other error leaves the content unknown and is refused.
        if (errno == ENOENT)
            return false;
        refuseUnreadableStore(directory);
    }
    bool found = false;
    while (const dirent* entry = readdir(dir)) {
        if (isValueFileName(entry->d_name)) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Whether the store holds a secret. Only a directory without metadata and
// without any value file is empty; one whose metadata cannot be read, or that
// holds a value with no readable metadata naming it (metadata deleted, or
// lost with a crash before it reached the disk), or that cannot be searched,
// is refused: taking it for empty would put a new device identity over the
// old one.
bool probeStore(const QString& directory)
{
    const QFileInfo info(directory);
    // exists() follows links and is false for a dangling one, so isSymLink() is asked too; such a
    // link then fails isDir() and is refused. Search permission matters because without it the
    // files inside would look missing, and the store would pass for empty.
    if (info.exists() || info.isSymLink()) {
        if (!info.isDir() || access(QFile::encodeName(directory).constData(), R_OK | X_OK) != 0)
            refuseUnreadableStore(directory);
    }
    bool anyFile = false;
    for (const QString& name : {QStringLiteral("current"), QStringLiteral("next")}) {
        const QString path = directory + QLatin1Char('/') + name;
        try {
            // The content is dropped; reading serves as the checksum test. One readable file is
            // enough, so a damaged "current" beside a good "next" still counts as a store with a
            // secret.
            ChecksummedFile::readFile(path);
            return true;
        } catch (const RuntimeException& e) {
            LOG_VERBOSE("{e.message()}", e.message());
        }
        anyFile = anyFile || QFileInfo::exists(path);
    }
    if (anyFile || holdsValueFile(directory))
        refuseUnreadableStore(directory);
    return false;
}

} // namespace

const QByteArray SecretStore::zeroSalt(static_cast<int>(KeyDerivation::saltSize), '\0');

SecretStore::SecretStore(const QString& directory, SecureStoreInterface& backEnd)
    : _currentPath(directory + QStringLiteral("/current")),
      _nextPath(directory + QStringLiteral("/next")),
      _directory(directory),
      _backEnd(backEnd)
{
    // A store made before the files were kept private is tightened here:
    // others lose their rights, and the owner gains none (a directory the
    // owner cannot read stays unreadable and is refused).
    tighten(_directory);
    // The outcome is not checked: a "next" that does not read is logged by updateFiles() and stays
    // where it is, with "current" untouched.
    if (QFileInfo::exists(_nextPath))
        updateFiles();
}

bool SecretStore::hasSecret() const
{
    return probeStore(_directory);
}

bool SecretStore::hasSecret(const QString& directory)
{
    return probeStore(directory);
}

SecretStore::KeySalt SecretStore::getKeySalt() const
{
    QByteArray content;
    try {
        content = ChecksummedFile::readFile(_currentPath);
    } catch (const RuntimeException& e) {
        LOG_ERROR("{e.message()}", e.message());
        throw RuntimeException(QStringLiteral("Could not get metadata from secret store"), {}, HERE);
    }
    // Empty content has no format byte to look at, so it passes this test and is refused by the
    // length test below.
    if (!content.isEmpty() && content.at(0) != 0)
        throw RuntimeException(QStringLiteral("Unsupported metadata format"), {}, HERE);
    if (content.size() != metadataSize)
        throw RuntimeException(QStringLiteral("Invalid metadata format length"), {}, HERE);
    // With 49 bytes, the key id is bytes 1 to 32 and the salt is the remaining 16, from byte 33
    // on.
    return KeySalt{content.mid(1, keyIdSize), content.mid(1 + keyIdSize)};
}

SecretStore::KeySaltValue SecretStore::getKeySaltValue() const
{
    KeySaltValue result;
    // Assigns the base part of the result, leaving the value to be filled from the back end.
    static_cast<KeySalt&>(result) = getKeySalt();
    if (result.key.isEmpty())
        throw RuntimeException(QStringLiteral("Key is empty"), {}, HERE);
    if (result.salt.isEmpty())
        throw RuntimeException(QStringLiteral("Salt is empty"), {}, HERE);
    try {
        result.value = _backEnd.getSecret(result.key);
    } catch (const RuntimeException& e) {
        LOG_ERROR("{e.message()}", e.message());
        throw RuntimeException(QStringLiteral("Empty stored secret data"), {}, HERE);
    }
    return result;
}

bool SecretStore::needsPassword() const
{
    // Answered from the metadata alone, without fetching the value. getSecret() goes by the
    // value's first byte instead, so makeStoredValue() has to set salt and byte from the same test
    // of the password.
    return getKeySalt().salt != zeroSalt;
}

QByteArray SecretStore::getSecret(const QString& password) const
{
    if (!hasSecret())
        return QByteArray();
    const KeySaltValue stored = getKeySaltValue();
    // A stored value of no bytes is treated as plain and yields an empty secret, since at(0) needs
    // at least one byte.
    const char protection = stored.value.isEmpty() ? plainValue : stored.value.at(0);
    if (protection == plainValue) {
        // A password given or left out against the stored form throws, whereas a wrong password
        // returns empty. Callers can thus tell misuse from a failed attempt.
        if (!password.isEmpty())
            throw RuntimeException(QStringLiteral("Password supplied but not needed."), {}, HERE);
        return stored.value.mid(1);
    }
    if (protection == protectedValue) {
        if (password.isEmpty())
            throw RuntimeException(QStringLiteral("Password needed but not supplied."), {}, HERE);
        const SymmetricKey key = KeyDerivation::makeKey(password, ByteArray(stored.salt));
        // A wrong password fails the tag check: an empty result.
        QByteArray secret = key.decrypt(stored.value.mid(1));
        return secret.isNull() ? QByteArray() : secret;
    }
    throw RuntimeException(QStringLiteral("Invalid secure data format"), {}, HERE);
}

SecretStore::NewValue SecretStore::makeStoredValue(const QByteArray& secret, const QString& password,
                                                   bool refuseZeroSalt) const
{
    NewValue result;
    result.salt = password.isEmpty() ? zeroSalt : KeyDerivation::generateSalt().toQByteArray();
    // A generated salt equal to the no-password mark would make needsPassword() answer false for a
    // value that is sealed.
    if (refuseZeroSalt && !password.isEmpty() && result.salt == zeroSalt)
        throw RuntimeException(QStringLiteral("Empty salt generated for path '%1'.").arg(_directory), {}, HERE);
    if (password.isEmpty()) {
        result.value = QByteArray(1, plainValue) + secret;
    } else {
        const SymmetricKey key = KeyDerivation::makeKey(password, ByteArray(result.salt));
        const QByteArray sealed = key.encrypt(secret);
        if (sealed.isNull())
            throw RuntimeException(QStringLiteral("Could not encrypt secret with password"), {}, HERE);
        result.value = QByteArray(1, protectedValue) + sealed;
    }
    // A fresh id gives the new value a place of its own, so the value in force stays readable
    // until the metadata switches over.
    result.keyId = EntropyPool::randomBytes(keyIdSize);
    return result;
}

QByteArray SecretStore::metadata(const NewValue& value)
{
    return QByteArray(1, '\0') + value.keyId + value.salt;
}

bool SecretStore::writeMetadata(const QString& path, const QByteArray& content)
{
    if (!ChecksummedFile::writeFile(path, content))
        return false;
    QFile::setPermissions(path, ownerOnly);
    return true;
}

void SecretStore::makeDirectory() const
{
    if (QFileInfo(_directory).isDir()) {
        tighten(_directory);
        return;
    }
    if (!QDir().mkpath(_directory))
        throw RuntimeException(QStringLiteral("Could not create dir at '%1'.").arg(QDir(_directory).path()), {}, HERE);
    QFile::setPermissions(_directory, ownerOnlyDirectory);
    // The new directory's entry must reach the disk before anything in it
    // counts as stored.
    const QString parent = QFileInfo(QDir(_directory).absolutePath()).path();
    // The parent is taken from the absolute path because that drops a trailing slash: "/a/b/"
    // gives "/a", where the path as given would yield "/a/b" itself.
    if (!ChecksummedFile::syncDirectory(parent))
        throw RuntimeException(QStringLiteral("Could not create dir at '%1'.").arg(QDir(_directory).path()), {}, HERE);
}

bool SecretStore::storeSecret(const QByteArray& secret, const QString& password)
{
    if (secret.isEmpty() || hasSecret())
        return false;
    makeDirectory();
    const NewValue stored = makeStoredValue(secret, password, true);
    // The value goes in before the metadata. In the reverse order, a crash between the two would
    // leave metadata naming a value that does not exist.
    if (!_backEnd.putSecret(stored.keyId, stored.value))
        return false;
    return writeMetadata(_currentPath, metadata(stored));
}

bool SecretStore::updateSecret(const QByteArray& secret, const QString& password)
{
    if (!hasSecret())
        return storeSecret(secret, password);
    makeDirectory();
    const NewValue stored = makeStoredValue(secret, password, true);
    if (!_backEnd.putSecret(stored.keyId, stored.value))
        return false;
    if (!writeMetadata(_nextPath, metadata(stored)))
        return false;
    // The old key id must be read before updateFiles() overwrites "current", as nothing else
    // records which value to delete. From the write of "next" onwards, an interrupted update is
    // completed by the constructor.
    const KeySalt old = getKeySalt();
    if (!updateFiles())
        return false;
    // The result is ignored: the new secret is already in force, and a value left behind is no
    // longer named by the metadata.
    _backEnd.deleteSecret(old.key);
    return true;
}

bool SecretStore::updatePassword(const QString& oldPassword, const QString& newPassword) const
{
    if (!hasSecret())
        throw RuntimeException(QStringLiteral("No secret present to change password on."), {}, HERE);
    // Fetched before anything is written, since its key id is needed for the delete after
    // promotion.
    const KeySaltValue old = getKeySaltValue();
    const QByteArray secret = getSecret(oldPassword);
    // Empty here means that the old password did not open the value; nothing has been changed yet.
    if (secret.isEmpty())
        return false;
    const NewValue stored = makeStoredValue(secret, newPassword, false);
    // getKeySalt() refuses metadata of any other length, so a salt of the wrong size would make
    // the store unreadable once promoted.
    if (stored.salt.size() != static_cast<int>(KeyDerivation::saltSize)) {
        const QByteArray& newSalt = stored.salt;
        LOG_ERROR("Salt should be 16 bytes. ", newSalt.size());
        return false;
    }
    if (!_backEnd.putSecret(stored.keyId, stored.value))
        return false;
    const QByteArray newMetadata = metadata(stored);
    if (!writeMetadata(_nextPath, newMetadata))
        return false;
    // Checked while "current" still names the old value: after promotion that value is deleted,
    // and there is no way back. readFile() throws if the file does not read at all.
    if (ChecksummedFile::readFile(_nextPath) != newMetadata) {
        LOG_ERROR("Readback from new descriptor does not match");
        return false;
    }
    const bool promoted = updateFiles();
    if (promoted)
        _backEnd.deleteSecret(old.key);
    return promoted;
}

bool SecretStore::deleteSecret()
{
    // Deletes the value and leaves the metadata, so hasSecret() still answers true. It needs the
    // key id from "current" and therefore has to run before clear().
    return _backEnd.deleteSecret(getKeySalt().key);
}

bool SecretStore::clear(const QString& directory)
{
    const QDir dir(directory);
    if (!dir.exists())
        return true;
    for (const QString& name : {QStringLiteral("current"), QStringLiteral("next")}) {
        const QString path = dir.filePath(name);
        if (QFileInfo::exists(path) && !QFile::remove(path))
            return false;
    }
    // The directory and then each parent while it is empty; rmpath stops at
    // the first one that cannot be removed.
    QDir().rmpath(dir.absolutePath());
    return true;
}

bool SecretStore::updateFiles() const
{
    QMutexLocker lock(&_mutex);
    QByteArray next;
    try {
        next = ChecksummedFile::readFile(_nextPath);
    } catch (const RuntimeException& e) {
        LOG_ERROR("{e.message()}", e.message());
        return false;
    }
    // Copies the content rather than renaming the file, so "next" survives a failed write and can
    // be promoted later. A crash before the removal leaves two equal files, and promoting again
    // changes nothing.
    const bool written = writeMetadata(_currentPath, next);
    if (written && QFile::remove(_nextPath))
        ChecksummedFile::syncDirectory(_directory);
    return written;
}
