#pragma once

#include <QMap>
#include <QMutex>
#include <QString>
#include <QVariant>

#include <memory>

class QSettings;

// The one interface through which components read and write configuration.
// It carries no defaults: each reader names its key, passes its own default
// and converts the value it gets back. A key "Group/Name" puts the name into
// that group of the INI file; a key without "/" stands outside every group.
//
// One object is shared by components on several threads; both
// implementations serialise every call.
class Settings {
public:
    class FromQ;
    class FromMap;

    virtual ~Settings();

    virtual bool contains(const QString& key) const = 0;
    // The stored value, or defaultValue (unchanged) when the key is absent.
    // Values read from an INI file come back as text.
    virtual QVariant value(const QString& key, const QVariant& defaultValue) const = 0;
    // Stores the value, replacing any earlier one.
    virtual void setValue(const QString& key, const QVariant& value) = 0;
    // Removes the key; an absent key is left alone, and so is every other key
    // when the key is empty (or only slashes).
    virtual void remove(const QString& key) = 0;
    // Every key (groups joined to names by "/") and its value.
    virtual QMap<QString, QVariant> toMap() const = 0;

    // One setValue per entry, in key order (not atomic as a whole).
    void setValues(const QMap<QString, QVariant>& values);

    // The application's own settings file, in the default format and scope,
    // named after the organisation and application names Qt was given.
    static std::unique_ptr<Settings> fromQSettings();
    // The INI file at path.
    static std::unique_ptr<Settings> fromQSettings(const QString& path);
    // In memory, starting with a copy of values.
    static std::unique_ptr<Settings> fromMap(const QMap<QString, QVariant>& values);
};

// Settings kept by a QSettings object. QSettings itself is not safe for use
// from several threads, so every call, and the deferred write-back QSettings
// schedules on its own thread, runs under _mutex.
//
// A settings file that cannot be parsed is copied beside itself, as
// "<file>.damaged-<UTC time>", and reported at Error before QSettings writes
// a new one over it; a file that cannot be read or written is reported at
// Error once per kind of failure (the status of QSettings is checked after
// it is opened and after every write-back).
class Settings::FromQ : public Settings {
public:
    explicit FromQ(std::unique_ptr<QSettings> settings);
    ~FromQ() override;

    bool contains(const QString& key) const override;
    QVariant value(const QString& key, const QVariant& defaultValue) const override;
    void setValue(const QString& key, const QVariant& value) override;
    void remove(const QString& key) override;
    QMap<QString, QVariant> toMap() const override;

private:
    class SyncGuard;

    // Writes pending changes to the file.
    void sync();
    // Under _mutex: keeps the file aside as "<name>.damaged-<UTC time>" with a Warning
    // naming why and where; keepReadable carries over what QSettings could
    // read, otherwise the defaults hold.
    void replaceDamagedFile(const QString& reason, bool keepReadable);
    // Reports a failure not reported before; under _mutex.
    void checkStatus(bool afterWrite);
    // QSettings::sync() and, when it wrote a new file, that file's data and
    // its name in the folder synced, so that a power cut after a write-back
    // leaves the file written; under _mutex.
    void writeBack();

    mutable QMutex _mutex;
    std::unique_ptr<QSettings> _settings;
    std::unique_ptr<SyncGuard> _syncGuard;
    // The kinds of failure (QSettings::Status values) reported so far.
    QList<int> _reported;
};

// Settings in memory; the whole key is one string.
class Settings::FromMap : public Settings {
public:
    explicit FromMap(const QMap<QString, QVariant>& values);

    bool contains(const QString& key) const override;
    QVariant value(const QString& key, const QVariant& defaultValue) const override;
    void setValue(const QString& key, const QVariant& value) override;
    void remove(const QString& key) override;
    QMap<QString, QVariant> toMap() const override;

private:
    mutable QMutex _mutex;
    QMap<QString, QVariant> _values;
};
