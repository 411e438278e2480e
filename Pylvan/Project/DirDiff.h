#pragma once

#include "Pylvan/Model/Dir.h"
#include "Wemba/Model/Set.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QPair>
#include <QString>

// The change from an old directory tree to a new one, one result per path:
// created, deleted, changed, touched (same content, new metadata), moved or
// copied. Moves and copies are recognised by content: a new entry is matched
// against the old entries with the same content key.
//
// Pure computation on immutable trees: any thread may run it. Nothing is
// thrown; anomalies are logged at Bug and the item is left out.
class DirDiff {
public:
    // One classified change. Results are equal when their texts are.
    class DiffResult {
    public:
        // The stored values are fixed.
        enum Operation : int { Undefined = 0, Created = 1, Deleted = 2, Changed = 3, Touched = 4, Moved = 5, Copied = 6 };

        // The path in the new tree (in the old one for Deleted): "/" and the
        // names, "." for the root. Origins are the old paths a Moved or
        // Copied entry came from.
        DiffResult(const QString& path, Operation operation, const Set<QString>& origins);

        QString path() const { return _path; }
        Operation operation() const { return _operation; }
        Set<QString> origins() const { return _origins; }

        // "Created /n.txt", "Touched .", "Moved /b.txt (origin: [/a.txt]).",
        // "Copied /c (origins: [/a, /b])."; several origins in ascending order.
        QString toString() const;
        // The text in UTF-8.
        operator QByteArray() const;

        bool operator==(const DiffResult& other) const;
        bool operator!=(const DiffResult& other) const { return !(*this == other); }

        // The operation names, by value.
        static const QStringList& operationNames();

    private:
        QString _path;
        Operation _operation;
        Set<QString> _origins;
    };

    // Path to (old entry, new entry); an absent side is null.
    using RawDiff = QMap<QString, QPair<std::shared_ptr<Entry const>, std::shared_ptr<Entry const>>>;

    // Classifies the change from the old root to the new root.
    DirDiff(std::shared_ptr<Dir const> const& oldRoot, std::shared_ptr<Dir const> const& newRoot);

    const Set<DiffResult>& results() const { return _results; }

    Set<DiffResult> dirDiff(const DirPtr& oldRoot, const DirPtr& newRoot);

    // The raw, path-by-path difference of two directories below a path
    // prefix (empty for whole trees). A created or deleted directory appears
    // once, at its own path; a changed root time under the prefix, or ".".
    static RawDiff naiveDiff(std::shared_ptr<Dir const> const& oldRoot, std::shared_ptr<Dir const> const& newRoot,
                             QString const& prefix);

    // Every path below the directory (with the prefix) under its content
    // key, as a multi-hash: several paths may share one key.
    static QHash<QByteArray, QString> originHash(std::shared_ptr<Dir const> const& dir, QString const& prefix);

    // The key entries are matched by: a file's content key, a non-empty
    // directory's entry-map key, empty for an empty directory.
    static QByteArray contentKey(const Entry& entry);

private:
    static void addNaiveDiff(RawDiff& diff, const DirPtr& oldRoot, const DirPtr& newRoot, const QString& prefix);
    static void addOrigins(QMultiHash<QByteArray, QString>& origins, const Dir& dir, const QString& prefix);

    Set<DiffResult> _results;
};

uint qHash(const DirDiff::DiffResult& result, uint seed = 0);
