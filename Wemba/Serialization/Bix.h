#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

// The Bix value encodings: LEB128 unsigned integers, zigzag signed integers,
// date-times as signed milliseconds from 2020-01-01T00:00:00Z (shifted by one
// so that 0 is the invalid date-time), and length-prefixed byte arrays and
// UTF-8 strings. Stateless; encodes into and decodes from memory buffers.
class Bix {
public:
    // Milliseconds from the Unix epoch to 2020-01-01T00:00:00.000Z.
    static constexpr qint64 Epoch = 1577836800000LL;
    // The longest integer encoding.
    static constexpr int MaxIntegerSize = 10;

    static int sizeofUint(quint64 value);

    // Each writes at out and returns the number of bytes written. Integers
    // need room for 10 bytes, byte arrays for their size plus 10, strings for
    // 3 bytes per UTF-16 unit plus 10.
    static int writeUintRaw(quint64 value, uchar* out);
    static int writeSintRaw(qint64 value, uchar* out);
    static int writeDateTimeRaw(const QDateTime& value, uchar* out);
    static int writeByteArrayRaw(const QByteArray& value, uchar* out);
    static int writeStringRaw(const QString& value, uchar* out);

    static QByteArray writeUint(quint64 value);
    static QByteArray writeSint(qint64 value);
    static QByteArray writeDateTime(const QDateTime& value);
    static QByteArray writeByteArray(const QByteArray& value);
    static QByteArray writeString(const QString& value);

    // Each decodes one value from the dataSize bytes at data and stores the
    // bytes consumed in bytesRead, or 0 when the input holds no such value
    // (then the result is 0, the invalid date-time or a null array).
    static quint64 readUintRaw(const uchar* data, quint64 dataSize, quint64* bytesRead);
    static qint64 readSintRaw(const uchar* data, quint64 dataSize, quint64* bytesRead);
    static QDateTime readDateTimeRaw(const uchar* data, quint64 dataSize, quint64* bytesRead);
    static QByteArray readByteArrayRaw(const uchar* data, quint64 dataSize, quint64* bytesRead);
    // The UTF-8 text of a byte array, bytes 00 included.
    static QString readStringRaw(const uchar* data, quint64 dataSize, quint64* bytesRead);

    // The date-time encoding as a signed value: 0 for the invalid date-time.
    static qint64 dateTimeToSint(const QDateTime& value);
    static QDateTime dateTimeFromSint(qint64 value);
    // The invalid date-time: null date and time, UTC.
    static const QDateTime& invalidDateTime();

    static quint64 zigzag(qint64 value) { return (quint64(value) << 1) ^ quint64(value >> 63); }
    static qint64 unzigzag(quint64 value) { return qint64((value >> 1) ^ (0 - (value & 1))); }
};
