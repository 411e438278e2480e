#pragma once

#include <QByteArray>
#include <QDateTime>

// The description of one entry of the mountable tree: what a view reports
// for a path. Tree entries fill it through Entry::stat.
struct Stat {
    enum Type : qint32 { File = 0, Dir = 1 };

    Type type = File;
    // A file's size in bytes; 0 for a directory.
    quint64 size = 0;
    // The number of entries of a directory; 0 for a file.
    qint32 childCount = 0;
    QDateTime modificationTime;
    bool writable = false;
    // Set only for entries that a view makes up (such as a history folder).
    bool special = false;
    // A file's content key, or a directory's entry-map key.
    QByteArray key;
};
