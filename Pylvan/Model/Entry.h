#pragma once

#include "Pylvan/Model/Stat.h"

#include <QDateTime>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>

class Entry;
class File;
class Dir;

// Entries are shared as constant objects: one subtree may belong to many
// versions and many threads at once, so nothing reachable is ever changed.
using EntryPtr = std::shared_ptr<const Entry>;
using DirPtr = std::shared_ptr<const Dir>;
// A directory's entries by name (case-sensitive QString order).
using EntryMapPtr = std::shared_ptr<const QMap<QString, EntryPtr>>;

// One node of an immutable directory tree: a File or a Dir.
class Entry {
public:
    // Called, when set, with every entry whose Entry part was just built and
    // with every entry whose Entry part is being destroyed.
    static std::function<void(Entry*)> contructorFunc;
    static std::function<void(Entry*)> destructorFunc;

    Entry();
    Entry(const Entry& other);
    Entry& operator=(const Entry&) = delete;
    virtual ~Entry();

    // A separately owned, modifiable copy.
    virtual std::shared_ptr<Entry> copy() const = 0;
    virtual bool isValid() const = 0;
    virtual quint64 filesize() const = 0;
    virtual bool isFile() const = 0;
    virtual bool isDir() const = 0;
    virtual Stat stat(bool writable) const = 0;
    virtual QString name() const = 0;
    virtual void name(const QString& name) = 0;
    virtual QDateTime modificationTime() const = 0;
    virtual void modificationTime(const QDateTime& time) = 0;

    // Files equal files and directories directories, field by field (deep for
    // directories).
    virtual bool operator==(const Entry& other) const;
    virtual bool operator!=(const Entry& other) const;
    // Every directory before every file; within a kind, the kind's own order.
    virtual bool operator<(const Entry& other) const;

protected:
    // True for a valid time in UTC.
    static bool isUtc(const QDateTime& time);
};

// Name, size and modification time; content keys and directory contents are
// left out, so equal entries hash alike.
uint qHash(const Entry& entry, uint seed = 0);
// Pointer identity.
uint qHash(const std::shared_ptr<const Entry>& entry, uint seed = 0);
