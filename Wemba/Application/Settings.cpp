#include "Settings.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Util/DurableFile.h"

#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSettings>
#include <QTextCodec>

#include <sys/stat.h>

Settings::~Settings() = default;

void Settings::setValues(const QMap<QString, QVariant>& values)
{
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        setValue(it.key(), it.value());
}

std::unique_ptr<Settings> Settings::fromQSettings()
{
    return std::make_unique<FromQ>(std::make_unique<QSettings>());
}

std::unique_ptr<Settings> Settings::fromQSettings(const QString& path)
{
    return std::make_unique<FromQ>(std::make_unique<QSettings>(path, QSettings::IniFormat));
}

std::unique_ptr<Settings> Settings::fromMap(const QMap<QString, QVariant>& values)
{
    return std::make_unique<FromMap>(values);
}

// After a change QSettings posts itself an update request and writes the file
// back when its thread's event loop delivers it. That write-back touches the
// same state as the calls from other threads, so it is taken over here and
// run under the mutex.
class Settings::FromQ::SyncGuard : public QObject {
public:
    explicit SyncGuard(FromQ& owner) : _owner(owner) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != _owner._settings.get())
            return false;
        bool update;
        {
            // The request was made (and posted by QSettings) on a writer's
            // thread under the mutex: reading it under the mutex is ordered
            // after that in a way ThreadSanitizer can see.
            QMutexLocker locker(&_owner._mutex);
            update = event->type() == QEvent::UpdateRequest;
        }
        if (!update)
            return false;
        _owner.sync();
        return true;
    }

private:
    FromQ& _owner;
};

namespace {

// A new QSettings on the same file, with the same format and scope.
std::unique_ptr<QSettings> reopened(const QSettings& settings)
{
    if (settings.organizationName().isEmpty())
        return std::make_unique<QSettings>(settings.fileName(), settings.format());
    return std::make_unique<QSettings>(settings.format(), settings.scope(), settings.organizationName(),
                                       settings.applicationName());
}

// Why a settings file's bytes cannot be what was written to it, or an empty
// string. QSettings takes nearly anything as INI: an emptied file, NUL bytes
// or a byte that is not UTF-8 any more read as settings, only different ones.
// Empty: the daemon's own file always holds at least its counters.
QString damagedBytes(const QString& fileName)
{
    const QFileInfo info(fileName);
    if (!info.exists() || !info.isFile())
        return QString();
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty())
        return QStringLiteral("it is empty");
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r')
            return byte == 0 ? QStringLiteral("it holds a NUL byte") : QStringLiteral("it holds a control byte");
        if (byte == 0x7f)
            return QStringLiteral("it holds a control byte");
    }
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    if (state.invalidChars > 0 || state.remainingChars > 0)
        return QStringLiteral("it is not UTF-8 text");
    return QString();
}

} // namespace

Settings::FromQ::FromQ(std::unique_ptr<QSettings> settings) : _settings(std::move(settings))
{
    QMutexLocker locker(&_mutex);
    // QSettings parses the groups of a file when they are first read: all of
    // them now, so that a damaged file shows before anything is written.
    const QString damage = damagedBytes(_settings->fileName());
    if (!damage.isEmpty()) {
        replaceDamagedFile(damage, false);
    } else {
        _settings->allKeys();
        if (_settings->status() == QSettings::FormatError)
            replaceDamagedFile(QStringLiteral("it could not be parsed"), true);
    }
    _syncGuard = std::make_unique<SyncGuard>(*this);
    _syncGuard->moveToThread(_settings->thread());
    _settings->installEventFilter(_syncGuard.get());
    checkStatus(false);
}

Settings::FromQ::~FromQ()
{
    QMutexLocker locker(&_mutex);
    _settings->removeEventFilter(_syncGuard.get());
    writeBack();
    _settings.reset();
}

void Settings::FromQ::replaceDamagedFile(const QString& reason, bool keepReadable)
{
    const QString fileName = _settings->fileName();
    // What could be read goes on, where it can be trusted; the damaged file
    // is kept beside the new one for whoever wants to recover the rest.
    QMap<QString, QVariant> readable;
    if (keepReadable) {
        for (const QString& key : _settings->allKeys())
            readable.insert(key, _settings->value(key));
    }
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd-hh-mm-ss-zzz"));
    QString damaged = fileName + QStringLiteral(".damaged-") + stamp;
    for (int i = 1; QFileInfo::exists(damaged); ++i)
        damaged = fileName + QStringLiteral(".damaged-%1-%2").arg(stamp).arg(i);
    const QString carried = keepReadable ? QStringLiteral("what could be read") : QStringLiteral("the defaults");
    if (!QFile::rename(fileName, damaged)) {
        // A directory that refuses the rename refuses the new file too, so
        // QSettings cannot write over the damaged one either.
        // Clearing it would write over it; what QSettings reads goes on.
        LOG_WARNING("Settings file {fileName} is damaged ({reason}) and could not be kept as {damaged}; going on "
                    "with what could be read",
                    fileName, reason, damaged);
        _reported.append(QSettings::FormatError);
        return;
    }
    LOG_WARNING("Settings file {fileName} is damaged ({reason}); kept it as {damaged} and going on with {carried}",
                fileName, reason, damaged, carried);
    _settings = reopened(*_settings);
    for (auto it = readable.cbegin(); it != readable.cend(); ++it)
        _settings->setValue(it.key(), it.value());
    writeBack();
}

void Settings::FromQ::checkStatus(bool afterWrite)
{
    const QSettings::Status status = _settings->status();
    // QSettings keeps the first failure it met: each is reported once.
    if (status == QSettings::NoError || _reported.contains(status))
        return;
    _reported.append(status);
    const QString fileName = _settings->fileName();
    if (status == QSettings::FormatError)
        LOG_ERROR("Settings file {fileName} could not be parsed", fileName);
    else if (afterWrite)
        LOG_ERROR("Settings could not be saved to {fileName}", fileName);
    else
        LOG_ERROR("Settings file {fileName} could not be read; settings may not be saved either", fileName);
}

bool Settings::FromQ::contains(const QString& key) const
{
    QMutexLocker locker(&_mutex);
    return _settings->contains(key);
}

QVariant Settings::FromQ::value(const QString& key, const QVariant& defaultValue) const
{
    QMutexLocker locker(&_mutex);
    return _settings->value(key, defaultValue);
}

void Settings::FromQ::setValue(const QString& key, const QVariant& value)
{
    QMutexLocker locker(&_mutex);
    _settings->setValue(key, value);
}

void Settings::FromQ::remove(const QString& key)
{
    // QSettings drops the slashes at either end and takes what is left, when
    // empty, for the whole current group.
    if (QString(key).remove(QLatin1Char('/')).isEmpty())
        return;
    QMutexLocker locker(&_mutex);
    _settings->remove(key);
}

QMap<QString, QVariant> Settings::FromQ::toMap() const
{
    QMutexLocker locker(&_mutex);
    QMap<QString, QVariant> map;
    const QStringList keys = _settings->allKeys();
    for (const QString& key : keys)
        map.insert(key, _settings->value(key));
    return map;
}

void Settings::FromQ::sync()
{
    QMutexLocker locker(&_mutex);
    writeBack();
}

namespace {

// What tells one file at the path from another: QSettings writes a new file
// (a new inode) whenever it writes at all.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};

    static FileIdentity of(const QString& path)
    {
        FileIdentity identity;
        struct stat status {};
        if (::stat(QFile::encodeName(path).constData(), &status) != 0)
            return identity;
        identity.exists = true;
        identity.device = status.st_dev;
        identity.inode = status.st_ino;
        identity.modified = status.st_mtim;
        return identity;
    }

    bool operator==(const FileIdentity& other) const
    {
        return exists == other.exists && device == other.device && inode == other.inode &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
};

} // namespace

void Settings::FromQ::writeBack()
{
    const QString fileName = _settings->fileName();
    const FileIdentity before = FileIdentity::of(fileName);
    _settings->sync();
    checkStatus(true);
    const FileIdentity after = FileIdentity::of(fileName);
    if (_settings->status() != QSettings::NoError || !after.exists || after == before)
        return;
    // QSettings syncs the new file's data but not the folder that now names it.
    QString error = DurableFile::syncFile(fileName);
    if (error.isEmpty())
        error = DurableFile::syncDirectory(QFileInfo(fileName).absolutePath());
    if (!error.isEmpty())
        LOG_ERROR("Settings written to {fileName} could not be synced to the disk: {error}", fileName, error);
}

Settings::FromMap::FromMap(const QMap<QString, QVariant>& values) : _values(values)
{
}

bool Settings::FromMap::contains(const QString& key) const
{
    QMutexLocker locker(&_mutex);
    return _values.contains(key);
}

QVariant Settings::FromMap::value(const QString& key, const QVariant& defaultValue) const
{
    QMutexLocker locker(&_mutex);
    return _values.value(key, defaultValue);
}

void Settings::FromMap::setValue(const QString& key, const QVariant& value)
{
    QMutexLocker locker(&_mutex);
    _values.insert(key, value);
}

void Settings::FromMap::remove(const QString& key)
{
    QMutexLocker locker(&_mutex);
    _values.remove(key);
}

QMap<QString, QVariant> Settings::FromMap::toMap() const
{
    QMutexLocker locker(&_mutex);
    return _values;
}
