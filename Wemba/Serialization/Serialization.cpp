/*
 * Holds the decoders that need no template. Those that take an offset get the remaining bytes from
 * Detail::at() or a QBuffer and move the offset past what was read; the whole-buffer ones for text
 * and JSON judge all the bytes given. Failures are thrown as Exception.
 */
#include "Wemba/Serialization/Serialization.h"

#include <QJsonParseError>

namespace Serialization {

QByteArray unwrapDecode(const QByteArray& buffer, quint64& offset)
{
    quint64 remaining;
    const uchar* data = Detail::at(buffer, offset, &remaining);
    quint64 read = 0;
    const QByteArray bytes = Bix::readByteArrayRaw(data, remaining, &read);
    // A count of zero is the reader's sign of failure. The offset moves only after this test, so a
    // throw leaves it unchanged.
    if (read == 0)
        throw Exception("Invalid size for element", {}, HERE);
    offset += read;
    return bytes;
}

namespace Detail {

quint64 decodeUint(const QByteArray& buffer, quint64& offset)
{
    quint64 remaining;
    const uchar* data = at(buffer, offset, &remaining);
    quint64 read = 0;
    const quint64 value = Bix::readUintRaw(data, remaining, &read);
    if (read == 0)
        throw Exception("Could not deserialize integer", {}, HERE);
    offset += read;
    return value;
}

qint64 decodeSint(const QByteArray& buffer, quint64& offset)
{
    // Zigzag maps 0, 1, 2, 3 to 0, -1, 1, -2, which keeps small negative numbers short.
    return Bix::unzigzag(decodeUint(buffer, offset));
}

ModelObject decodeRecord(const ObjectInfo& info, const QByteArray& buffer, quint64& offset)
{
    QBuffer device;
    device.setData(buffer);
    device.open(QIODevice::ReadOnly);
    // Clamped because a seek past the end fails and would leave the device at 0, reading the first
    // record again.
    device.seek(qint64(std::min(offset, quint64(buffer.size()))));
    const ModelObject record = ModelFromBix::read(info, &device, false);
    offset = quint64(device.pos());
    // Only the untyped empty record is what a failed read gives; a record of
    // a type is told apart by its type, without hashing its fields.
    if (record.constData()->typeId() == ModelObject::Type && record == ModelObject())
        throw Exception("Could not deserialize ModelObject", {}, HERE);
    return record;
}

} // namespace Detail

QString For<QString>::decode(const QByteArray& bytes)
{
    // "ab", 00, "cd" gives "ab". Empty input gives an empty string, but input that starts with 00
    // throws.
    const int end = bytes.indexOf('\0');
    const QString text = QString::fromUtf8(bytes.constData(), end < 0 ? bytes.size() : end);
    if (text.isEmpty() && !bytes.isEmpty())
        throw Exception("Could not deserialize string", {}, HERE);
    return text;
}

QJsonObject For<QJsonObject>::decode(const QByteArray& bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // Empty input is a parse error too, so it throws and does not give an empty object.
    if (error.error != QJsonParseError::NoError)
        throw Exception(error.errorString(), {}, HERE);
    if (!document.isObject())
        throw Exception("Json document is not an object", {}, HERE);
    return document.object();
}

QJsonArray For<QJsonArray>::decode(const QByteArray& bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        throw Exception(error.errorString(), {}, HERE);
    // Valid JSON such as {} gets past the parser and is refused here.
    if (!document.isArray())
        throw Exception("Json document is not an array", {}, HERE);
    return document.array();
}

QDateTime For<QDateTime>::decode(const QByteArray& buffer, quint64& offset)
{
    quint64 remaining;
    const uchar* data = Detail::at(buffer, offset, &remaining);
    quint64 read = 0;
    const QDateTime value = Bix::readDateTimeRaw(data, remaining, &read);
    // As with integers, nothing read means failure, and the offset stays put.
    if (read == 0)
        throw Exception("Could not deserialize datetime", {}, HERE);
    offset += read;
    return value;
}

} // namespace Serialization
