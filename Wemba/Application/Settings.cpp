#include "Settings.h"

#include <QEvent>
#include <QMutexLocker>
#include <QSettings>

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
        if (event->type() == QEvent::UpdateRequest && watched == _owner._settings.get()) {
            _owner.sync();
            return true;
        }
        return false;
    }

private:
    FromQ& _owner;
};

Settings::FromQ::FromQ(std::unique_ptr<QSettings> settings)
    : _settings(std::move(settings)), _syncGuard(std::make_unique<SyncGuard>(*this))
{
    _syncGuard->moveToThread(_settings->thread());
    _settings->installEventFilter(_syncGuard.get());
}

Settings::FromQ::~FromQ()
{
    QMutexLocker locker(&_mutex);
    _settings->removeEventFilter(_syncGuard.get());
    _settings.reset();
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
    _settings->sync();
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
