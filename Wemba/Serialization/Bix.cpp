/*
 * Turns integers, date-times, byte arrays and strings into Bix bytes and back. writeUintRaw and
 * readUintRaw carry the other encodings: signed values pass through zigzag first, date-times
 * become signed values in dateTimeToSint, and arrays and strings put their byte count in front as
 * an unsigned integer. Misuse such as a null pointer throws, while malformed input sets *bytesRead
 * to 0. Callers must test that, since a returned 0 or empty value can also be genuine.
 */
#include "Wemba/Serialization/Bix.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"

#include <cstring>

namespace {

void checkReadArguments(const uchar* data, quint64 dataSize, quint64* bytesRead)
{
    if (!data)
        throw RuntimeException("data needs to be non-nullptr", {}, HERE);
    if (dataSize == 0)
        throw RuntimeException("dataSize needs to be positive", {}, HERE);
    if (!bytesRead)
        throw RuntimeException("bytesRead needs to be non-nullptr", {}, HERE);
}

} // namespace

int Bix::sizeofUint(quint64 value)
{
    // Each byte holds seven bits of the value, so 127 takes 1 byte, 128 takes 2 and the largest
    // quint64 takes 10.
    int size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

int Bix::writeUintRaw(quint64 value, uchar* out)
{
    if (!out)
        throw RuntimeException("Out needs to be non-nullptr", {}, HERE);
    int n = 0;
    while (value >= 0x80) {
        // The cast keeps the low eight bits: seven of the value and the flag that more follow. 300
        // is written as AC 02.
        out[n++] = uchar(value | 0x80);
        value >>= 7;
    }
    out[n++] = uchar(value);
    return n;
}

int Bix::writeSintRaw(qint64 value, uchar* out)
{
    // Zigzag keeps small negative values short: -1 becomes 1 and fits in one byte, where its plain
    // 64-bit pattern would take ten.
    return writeUintRaw(zigzag(value), out);
}

qint64 Bix::dateTimeToSint(const QDateTime& value)
{
    if (!value.isValid())
        return 0;
    qint64 d;
    // Instants too far from the epoch to be represented are written as invalid.
    if (__builtin_sub_overflow(value.toMSecsSinceEpoch(), Epoch, &d))
        return 0;
    // Moving non-negative distances up by one frees 0 for the invalid date-time: Epoch itself
    // gives 1, a millisecond later 2, a millisecond earlier stays -1.
    if (d >= 0 && __builtin_add_overflow(d, qint64(1), &d))
        return 0;
    return d;
}

const QDateTime& Bix::invalidDateTime()
{
    static const QDateTime invalid(QDate(), QTime(), Qt::UTC);
    return invalid;
}

QDateTime Bix::dateTimeFromSint(qint64 value)
{
    if (value == 0)
        return invalidDateTime();
    // Undoes the shift of dateTimeToSint: 1 becomes 0, while -1 stays -1.
    const qint64 d = value > 0 ? value - 1 : value;
    qint64 msecs;
    if (__builtin_add_overflow(d, Epoch, &msecs))
        return invalidDateTime();
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

int Bix::writeDateTimeRaw(const QDateTime& value, uchar* out)
{
    return writeSintRaw(dateTimeToSint(value), out);
}

int Bix::writeByteArrayRaw(const QByteArray& value, uchar* out)
{
    const int n = writeUintRaw(quint64(value.size()), out);
    if (!value.isEmpty())
        std::memcpy(out + n, value.constData(), size_t(value.size()));
    return n + value.size();
}

int Bix::writeStringRaw(const QString& value, uchar* out)
{
    return writeByteArrayRaw(value.toUtf8(), out);
}

QByteArray Bix::writeUint(quint64 value)
{
    uchar buffer[MaxIntegerSize];
    return QByteArray(reinterpret_cast<const char*>(buffer), writeUintRaw(value, buffer));
}

QByteArray Bix::writeSint(qint64 value)
{
    return writeUint(zigzag(value));
}

QByteArray Bix::writeDateTime(const QDateTime& value)
{
    return writeSint(dateTimeToSint(value));
}

QByteArray Bix::writeByteArray(const QByteArray& value)
{
    QByteArray out(value.size() + MaxIntegerSize, Qt::Uninitialized);
    // The value is encoded before resize runs, which then cuts the room left for the longest
    // prefix down to the bytes used.
    out.resize(writeByteArrayRaw(value, reinterpret_cast<uchar*>(out.data())));
    return out;
}

QByteArray Bix::writeString(const QString& value)
{
    return writeByteArray(value.toUtf8());
}

quint64 Bix::readUintRaw(const uchar* data, quint64 dataSize, quint64* bytesRead)
{
    checkReadArguments(data, dataSize, bytesRead);
    quint64 sum = 0;
    unsigned shift = 0;
    quint64 position = 1;
    for (;;) {
        const uchar byte = data[position - 1];
        if (!(byte & 0x80)) {
            *bytesRead = position;
            return sum + (quint64(byte) << shift);
        }
        // The input ended although the last byte announced another. Ten flagged bytes in a
        // ten-byte buffer, as BixStream can pass, also end here and not at the logged case below.
        if (position == dataSize) {
            *bytesRead = 0;
            return 0;
        }
        sum += quint64(byte & 0x7f) << shift;
        ++position;
        shift += 7;
        // Leaving now keeps the shift at 63 or less; an eleventh byte would need a shift by 70,
        // which is undefined for 64 bits.
        if (position == 11) {
            LOG_ERROR("Encoded integer exceeds 64 bits maximum.");
            *bytesRead = 0;
            return 0;
        }
    }
}

qint64 Bix::readSintRaw(const uchar* data, quint64 dataSize, quint64* bytesRead)
{
    return unzigzag(readUintRaw(data, dataSize, bytesRead));
}

QDateTime Bix::readDateTimeRaw(const uchar* data, quint64 dataSize, quint64* bytesRead)
{
    const qint64 value = readSintRaw(data, dataSize, bytesRead);
    // An encoded 0 also gives the invalid date-time, so only *bytesRead tells it from a failed
    // read.
    if (*bytesRead == 0)
        return invalidDateTime();
    return dateTimeFromSint(value);
}

QByteArray Bix::readByteArrayRaw(const uchar* data, quint64 dataSize, quint64* bytesRead)
{
    checkReadArguments(data, dataSize, bytesRead);
    quint64 prefix = 0;
    const quint64 length = readUintRaw(data, dataSize, &prefix);
    if (prefix == 0) {
        LOG_ERROR("Could not read byte array size.");
        *bytesRead = 0;
        return QByteArray();
    }
    // The prefix is at most dataSize, so the subtraction cannot wrap, whereas prefix + length
    // could for a huge length. With 5 bytes and a one-byte prefix, a length of 5 is refused
    // because 4 remain. QByteArray takes its size as an int, hence the second limit.
    if (length > dataSize - prefix || length > quint64(std::numeric_limits<int>::max())) {
        LOG_ERROR("Could not read entire bytearray.");
        *bytesRead = 0;
        return QByteArray();
    }
    *bytesRead = prefix + length;
    return QByteArray(reinterpret_cast<const char*>(data + prefix), int(length));
}

QString Bix::readStringRaw(const uchar* data, quint64 dataSize, quint64* bytesRead)
{
    const QByteArray bytes = readByteArrayRaw(data, dataSize, bytesRead);
    // An empty string is a genuine value that consumes its prefix, so failure is read from
    // *bytesRead and not from the bytes.
    if (*bytesRead == 0)
        return QString();
    return QString::fromUtf8(bytes.constData(), bytes.size());
}
