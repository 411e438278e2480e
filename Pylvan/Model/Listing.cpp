/*
 * Converts a directory's rows to their stored bytes and back. Serializing encodes each row on its
 * own and sorts the encodings, so the order in which a caller supplied the rows does not reach the
 * output. Deserializing makes one forward pass with a Reader whose offset is the only state, so
 * fields must be read in exactly the order in which they are written. A change to one direction
 * needs the matching change in the other.
 */
#include "Pylvan/Model/Listing.h"

#include "Wemba/Model/Identifier.h"
#include "Wemba/Serialization/Bix.h"
#include "Wemba/Serialization/Serialization.h"

#include <algorithm>

namespace {

constexpr Identifier<16> listingIdentifier("844274ccbb60d2eb2846c81eb30549a4");

// Reads Bix values at a moving offset. Running into the end of the input is
// a decoding failure with the message of the value that was cut off.
class Reader {
public:
    // Keeps a reference, so the bytes must outlive the Reader.
    explicit Reader(const QByteArray& bytes) : _bytes(bytes) {}

    // The decoders take this by reference and move it past what they read. It is public so that
    // deserialize can start behind the identifier.
    quint64 offset = 0;

    quint64 readUint()
    {
        requireMore("Could not deserialize integer");
        return Serialization::For<unsigned long long>::decode(_bytes, offset);
    }
    qint64 readSint()
    {
        requireMore("Could not deserialize integer");
        return Serialization::For<long long>::decode(_bytes, offset);
    }
    QDateTime readDateTime()
    {
        requireMore("Could not deserialize datetime");
        return Serialization::For<QDateTime>::decode(_bytes, offset);
    }
    QByteArray readByteArray()
    {
        requireMore("Invalid size for element");
        return Serialization::unwrapDecode(_bytes, offset);
    }
    QString readText() { return Serialization::For<QString>::decode(readByteArray()); }
    // Written as a list; repeated elements collapse. Nothing is reserved for
    // the count, which the input's length bounds.
    Set<QByteArray> readByteArraySet()
    {
        // A false count ends in an exception, not a long loop: 1000 announced with 3 bytes left
        // fails after at most three elements, since even an empty element needs its length.
        const quint64 count = readUint();
        Set<QByteArray> set;
        for (quint64 i = 0; i < count; ++i) {
            requireMore("Insufficient members of List");
            set.insert(readByteArray());
        }
        return set;
    }

private:
    void requireMore(const char* message) const
    {
        // Guarantees one more byte only; a value that starts inside the input but is cut short is
        // left to its decoder.
        if (offset >= quint64(_bytes.size()))
            throw Serialization::Exception(message, {}, HERE);
    }

    const QByteArray& _bytes;
};

void appendByteArray(QByteArray& out, const QByteArray& value)
{
    // The length goes first so that the reader knows where the value ends: "ab" becomes 2 and then
    // two bytes, an empty value just 0.
    out += Bix::writeUint(quint64(value.size()));
    out += value;
}

void appendByteArraySet(QByteArray& out, const Set<QByteArray>& set)
{
    out += Bix::writeUint(quint64(set.size()));
    // Sorted so that the set's own iteration order cannot make equal sets encode differently.
    for (const QByteArray& element : set.sorted())
        appendByteArray(out, element);
}

QByteArray encodeRow(const Listing::Row& row)
{
    QByteArray out;
    // The marker that deserialize expects to be 0 before each row.
    out += char(0);
    // Converted before measuring, because the length counts UTF-8 bytes and not characters: "é" is
    // written with length 2.
    appendByteArray(out, std::get<0>(row).toUtf8());
    out += Bix::writeSint(std::get<1>(row));
    out += Bix::writeDateTime(std::get<2>(row));
    out += Bix::writeUint(quint64(std::get<3>(row)));
    appendByteArray(out, std::get<4>(row));
    appendByteArraySet(out, std::get<5>(row));
    return out;
}

} // namespace

const QByteArray& Listing::identifier()
{
    // Converted once, on the first call; the reference stays usable for later callers.
    static const QByteArray bytes = listingIdentifier.toByteArray();
    return bytes;
}

Listing::Listing(long long recursiveEntryCount, const List<Row>& entries, Set<QByteArray> extensions)
    : _recursiveEntryCount(recursiveEntryCount), _entries(entries), _extensions(std::move(extensions))
{
}

bool Listing::operator==(const Listing& other) const
{
    return _recursiveEntryCount == other._recursiveEntryCount && _entries == other._entries &&
           _extensions == other._extensions;
}

QByteArray Listing::serialize() const
{
    // Rows are encoded before anything is written, since their final order depends on the finished
    // bytes.
    std::vector<QByteArray> rows;
    rows.reserve(size_t(_entries.size()));
    int rowBytes = 0;
    for (const Row& row : _entries) {
        rows.push_back(encodeRow(row));
        rowBytes += rows.back().size();
    }
    // Byte order, a proper prefix first: QByteArray's operator< compares
    // unsigned bytes.
    std::stable_sort(rows.begin(), rows.end());

    QByteArray out;
    // Only a capacity estimate: the three integers are the entry count, the row count and the
    // extension count. Larger extensions make the array grow and do not affect the result.
    out.reserve(identifier().size() + 3 * Bix::MaxIntegerSize + rowBytes + 64);
    out += identifier();
    out += char(0);
    out += Bix::writeSint(_recursiveEntryCount);
    out += Bix::writeUint(quint64(rows.size()));
    for (const QByteArray& row : rows)
        out += row;
    appendByteArraySet(out, _extensions);
    return out;
}

Listing Listing::deserialize(const QByteArray& bytes)
{
    if (bytes.size() < identifier().size() || !bytes.startsWith(identifier()))
        throw RuntimeException("Wrong identifier", {}, HERE);
    Reader reader(bytes);
    reader.offset = quint64(identifier().size());
    // Reading the marker also moves the offset on to the entry count.
    if (reader.readUint() != 0)
        throw RuntimeException("Listing can't be deduplicated", {}, HERE);
    const long long recursiveEntryCount = reader.readSint();
    const quint64 count = reader.readUint();
    List<Row> rows;
    for (quint64 i = 0; i < count; ++i) {
        // Every row takes at least one byte: the count cannot outrun the input.
        if (reader.readUint() != 0)
            throw RuntimeException("Listing row can't be deduplicated", {}, HERE);
        QString name = reader.readText();
        const long long size = reader.readSint();
        QDateTime time = reader.readDateTime();
        // The enum has a fixed quint64 base, so a number other than 0 or 1 survives the cast
        // unchanged; callers must expect such kinds.
        const Type type = Type(reader.readUint());
        QByteArray key = reader.readByteArray();
        Set<QByteArray> extensions = reader.readByteArraySet();
        rows.append(Row(std::move(name), size, std::move(time), type, std::move(key), std::move(extensions)));
    }
    Set<QByteArray> extensions = reader.readByteArraySet();
    return Listing(recursiveEntryCount, rows, std::move(extensions));
}
