#include "Pylvan/Project/ProjectSettings.h"

#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/DurableFile.h"

#include <QFile>
#include <QFileInfo>

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <memory>
#include <mutex>

namespace {

constexpr unsigned settingsNonceBytes = crypto_box_NONCEBYTES;
static_assert(settingsNonceBytes + crypto_box_MACBYTES == unsigned(PrivateKey::boxOverheadBytes), "box layout");

// The precomputed key of the box from a device key to its own public key.
struct SettingsBoxKey {
    ByteArray deviceSecret;
    ByteArray boxKey;
};

// The last device key's box key, shared by every project's settings: a
// process has one device key, and its X25519 product is made once instead of
// at every read and write of a value. Held no longer and no less guarded than
// the device key it comes from.
std::shared_ptr<const SettingsBoxKey> settingsBoxKey(const PrivateKey& privateKey)
{
    static std::mutex mutex;
    static std::shared_ptr<const SettingsBoxKey> last;
    const ByteArray secret = privateKey.key();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (last && last->deviceSecret.size() == secret.size() &&
            sodium_memcmp(last->deviceSecret.uchar(), secret.uchar(), secret.size()) == 0)
            return last;
    }
    // Throws for an invalid key, as the box calls of the key do.
    auto made = std::make_shared<SettingsBoxKey>();
    made->boxKey = privateKey.sharedSecret(privateKey.publicKey());
    made->deviceSecret = secret;
    std::lock_guard<std::mutex> lock(mutex);
    last = made;
    return made;
}

} // namespace

ProjectSettings::ProjectSettings(const QDir& dir, const PrivateKey& privateKey) : _dir(dir), _privateKey(privateKey) {}

QByteArray ProjectSettings::seal(const QByteArray& value) const
{
    const std::shared_ptr<const SettingsBoxKey> key = settingsBoxKey(_privateKey);
    QByteArray box(int(value.size() + PrivateKey::boxOverheadBytes), Qt::Uninitialized);
    auto* bytes = reinterpret_cast<unsigned char*>(box.data());
    EntropyPool::randomBytes(bytes, settingsNonceBytes);
    // libsodium reads nothing of an empty plaintext, but wants a valid pointer.
    static const unsigned char empty = 0;
    const auto* plaintext = value.isEmpty() ? &empty : reinterpret_cast<const unsigned char*>(value.constData());
    if (crypto_box_easy_afternm(bytes + settingsNonceBytes, plaintext, size_t(value.size()), bytes,
                                key->boxKey.uchar()) != 0)
        throw RuntimeException("Could not encrypt", {}, HERE);
    return box;
}

QByteArray ProjectSettings::open(const QByteArray& box) const
{
    const std::shared_ptr<const SettingsBoxKey> key = settingsBoxKey(_privateKey);
    const auto length = size_t(box.size());
    if (length < size_t(PrivateKey::boxOverheadBytes))
        throw RuntimeException("box is too small for encrypted data", {{"size", QString::number(length)}}, HERE);
    const auto* bytes = reinterpret_cast<const unsigned char*>(box.constData());
    // A box of exactly the overhead holds the empty value, which is not null.
    QByteArray plaintext(int(length - PrivateKey::boxOverheadBytes), '\0');
    unsigned char empty = 0;
    unsigned char* out = plaintext.isEmpty() ? &empty : reinterpret_cast<unsigned char*>(plaintext.data());
    if (crypto_box_open_easy_afternm(out, bytes + settingsNonceBytes, length - settingsNonceBytes, bytes,
                                     key->boxKey.uchar()) != 0) {
        sodium_memzero(plaintext.data(), size_t(plaintext.size()));
        throw RuntimeException("Could not decrypt message", {}, HERE);
    }
    return plaintext.isEmpty() ? QByteArray("") : plaintext;
}

QString ProjectSettings::filePath(const QString& key) const
{
    return _dir.filePath(key);
}

bool ProjectSettings::set(const QString& key, const QByteArray& value)
{
    if (!_dir.exists()) {
        _log->log(::Severity::Bug, QStringLiteral("Dir for project meta value does not exist, key = \"%1\".").arg(key),
                  __PRETTY_FUNCTION__, __LINE__, {});
        return false;
    }
    if (QFileInfo(filePath(key)).isDir()) {
        const QFile saveFile(filePath(key));
        LOG_ERROR("Could not open project meta file for writing.", saveFile.fileName());
        return false;
    }
    const QByteArray sealed = seal(value);
    // Every write checked, synced before the rename, the directory after it:
    // a failure (a full disk) leaves the old value.
    const QString error = DurableFile::replace(filePath(key), sealed, 0666);
    if (!error.isEmpty()) {
        const QFile saveFile(filePath(key));
        // The temporary file beside the target could not be made: the file
        // could not be opened for writing; anything later is a failed write.
        if (error.startsWith(QLatin1String("Could not create")))
            LOG_ERROR("Could not open project meta file for writing.", saveFile.fileName());
        else
            LOG_ERROR("Writing to file failed.", saveFile.fileName(), error);
        return false;
    }
    return true;
}

QByteArray ProjectSettings::get(const QString& key) const
{
    // One open, one size and the reads: the checks for the directory and the
    // file are made only when the open fails.
    const QString path = filePath(key);
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        const int openError = errno;
        if (!_dir.exists()) {
            LOG_BUG("Dir for project meta value does not exist.");
            return {};
        }
        if (openError == ENOENT)
            return {};
        LOG_ERROR("Could not open project meta file.", path);
        return {};
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        LOG_ERROR("Could not open project meta file.", path);
        return {};
    }
    // The size is a hint: the reads go on to the end of the file, and a read
    // that fails keeps what came before it.
    QByteArray sealed;
    sealed.reserve(int(std::min<off_t>(status.st_size, 1 << 20)));
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got > 0)
            sealed.append(buffer, int(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    ::close(descriptor);
    if (sealed.isEmpty()) {
        LOG_ERROR("No content for project meta file.", path);
        return {};
    }
    return open(sealed);
}

bool ProjectSettings::has(const QString& key) const
{
    return QFile::exists(filePath(key));
}

bool ProjectSettings::remove(const QString& key)
{
    return QFile::remove(filePath(key));
}
