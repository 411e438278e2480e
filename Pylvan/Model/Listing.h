#pragma once

#include "Wemba/Model/List.h"
#include "Wemba/Model/Set.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <tuple>

// The stored form of one directory's entry map: one row per entry, the
// number of entries in the whole subtree, and extensions. Devices exchange
// listings as stored objects keyed by their bytes, so equal listings must
// serialize to equal bytes everywhere:
//
//   identifier (16 bytes) | 00 | recursive entry count (zigzag varint) |
//   row count (varint) | rows, sorted by their encoded bytes | extensions
//
// where a row is 00 | name | size (zigzag) | modification time | kind |
// key | extensions, in Bix encodings.
class Listing {
public:
    // The kind of a row. A reader keeps whatever number it finds.
    enum Type : quint64 { DirType = 0, FileType = 1 };
    // Name, size, modification time, kind, key (a file's content key or a
    // directory's listing key) and the row's extensions.
    using Row = std::tuple<QString, long long, QDateTime, Listing::Type, QByteArray, Set<QByteArray>>;

    // Stores the values as given, neither sorting nor checking the rows.
    Listing(long long recursiveEntryCount, const List<Row>& entries, Set<QByteArray> extensions);

    long long recursiveEntryCount() const { return _recursiveEntryCount; }
    const List<Row>& entries() const { return _entries; }
    const Set<QByteArray>& extensions() const { return _extensions; }

    bool operator==(const Listing& other) const;
    bool operator!=(const Listing& other) const { return !(*this == other); }

    QByteArray serialize() const;
    // Throws RuntimeException ("Wrong identifier", "Listing can't be
    // deduplicated", "Listing row can't be deduplicated") or
    // Serialization::Exception for input that does not decode. Rows come in
    // stored order; bytes after the extensions are ignored.
    static Listing deserialize(const QByteArray& bytes);

    // The 16 bytes every listing starts with.
    static const QByteArray& identifier();

private:
    long long _recursiveEntryCount;
    List<Row> _entries;
    Set<QByteArray> _extensions;
};
