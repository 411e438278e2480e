#pragma once

#include "Pylvan/Model/Entry.h"

#include <QByteArray>

// A file of a directory tree: its name, modification time (UTC), size and
// the key of its content. The content key is empty for an empty file;
// otherwise it is the 64-byte key of the content's merkle tree, or the single
// byte 01 for content that is written but not stored yet.
class File : public Entry, public std::enable_shared_from_this<File> {
public:
    // Throws RuntimeException for an empty name, a time that is null or not
    // UTC, or a content key that does not fit the size.
    File(const QString& name, const QDateTime& modificationTime, quint64 filesize, const QByteArray& contentKey);
    File(const File& other) = default;

    std::shared_ptr<Entry> copy() const override;
    bool isValid() const override { return true; }
    quint64 filesize() const override { return _filesize; }
    bool isFile() const override { return true; }
    bool isDir() const override { return false; }
    Stat stat(bool writable) const override;
    QString name() const override { return _name; }
    void name(const QString& name) override;
    QDateTime modificationTime() const override { return _modificationTime; }
    void modificationTime(const QDateTime& time) override;

    const QByteArray& contentKey() const { return _contentKey; }
    // Sets size and key together; throws like the constructor when they do
    // not fit each other.
    void setContentKey(quint64 filesize, const QByteArray& key);

    using Entry::operator==;
    using Entry::operator!=;
    using Entry::operator<;
    bool operator==(const File& other) const;
    bool operator!=(const File& other) const { return !(*this == other); }
    // By name, time, size, then content key bytes.
    bool operator<(const File& other) const;

private:
    static void checkContentKey(quint64 filesize, const QByteArray& key);

    QString _name;
    QDateTime _modificationTime;
    quint64 _filesize;
    QByteArray _contentKey;
};

uint qHash(const File& file, uint seed = 0);
uint qHash(const std::shared_ptr<const File>& file, uint seed = 0);
