#pragma once

#include "Wemba/Model/List.h"
#include "Wemba/Model/ModelObject.h"
#include "Wemba/Model/ObjectInfo.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Serialization/Bix.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Serialization/SerializationException.h"

#include <QBuffer>
#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <tuple>
#include <type_traits>

// Serialization::For<T> turns a value into bytes and back:
//   QByteArray bytes = Serialization::For<T>::encode(value);
// Self-delimiting types (integers, bool, enums, date-times, records, lists,
// sets, tuples) decode at an offset into a buffer and move the offset past
// the value:
//   T value = Serialization::For<T>::decode(buffer, offset);
// Whole-buffer types (QByteArray, QString, QJsonObject, QJsonArray) have no
// length of their own and decode exactly the bytes given; inside lists, sets
// and tuples they are wrapped as Bix byte arrays. Failures throw
// Serialization::Exception.
namespace Serialization {

template <typename T, typename = void>
struct For;

// True for the types whose encoding takes the whole buffer.
template <typename T>
struct IsWholeBuffer : std::false_type {};
template <>
struct IsWholeBuffer<QByteArray> : std::true_type {};
template <>
struct IsWholeBuffer<QString> : std::true_type {};
template <>
struct IsWholeBuffer<QJsonObject> : std::true_type {};
template <>
struct IsWholeBuffer<QJsonArray> : std::true_type {};

// The Bix byte array at the offset; the offset moves past it.
QByteArray unwrapDecode(const QByteArray& buffer, quint64& offset);

namespace Detail {

// The bytes from the offset to the end; an offset past the end gives none.
inline const uchar* at(const QByteArray& buffer, quint64 offset, quint64* remaining)
{
    const quint64 size = quint64(buffer.size());
    *remaining = offset < size ? size - offset : 0;
    return reinterpret_cast<const uchar*>(buffer.constData()) + (offset < size ? offset : size);
}

quint64 decodeUint(const QByteArray& buffer, quint64& offset);
qint64 decodeSint(const QByteArray& buffer, quint64& offset);
ModelObject decodeRecord(const ObjectInfo& info, const QByteArray& buffer, quint64& offset);

template <typename T>
QByteArray encodeElement(const T& value)
{
    if constexpr (IsWholeBuffer<T>::value)
        return Bix::writeByteArray(For<T>::encode(value));
    else
        return For<T>::encode(value);
}

template <typename T>
T decodeElement(const QByteArray& buffer, quint64& offset)
{
    if constexpr (IsWholeBuffer<T>::value)
        return For<T>::decode(unwrapDecode(buffer, offset));
    else
        return For<T>::decode(buffer, offset);
}

} // namespace Detail

template <>
struct For<QByteArray> {
    static QByteArray encode(const QByteArray& value) { return value; }
    static QByteArray decode(const QByteArray& bytes) { return bytes; }
};

template <>
struct For<QString> {
    static QByteArray encode(const QString& value) { return value.toUtf8(); }
    // The text up to the first byte 00.
    static QString decode(const QByteArray& bytes);
};

template <>
struct For<QJsonObject> {
    static QByteArray encode(const QJsonObject& value) { return QJsonDocument(value).toJson(QJsonDocument::Compact); }
    static QJsonObject decode(const QByteArray& bytes);
};

template <>
struct For<QJsonArray> {
    static QByteArray encode(const QJsonArray& value) { return QJsonDocument(value).toJson(QJsonDocument::Compact); }
    static QJsonArray decode(const QByteArray& bytes);
};

template <>
struct For<long long> {
    static QByteArray encode(long long value) { return Bix::writeSint(value); }
    static long long decode(const QByteArray& buffer, quint64& offset) { return Detail::decodeSint(buffer, offset); }
};

template <>
struct For<unsigned long long> {
    static QByteArray encode(unsigned long long value) { return Bix::writeUint(value); }
    static unsigned long long decode(const QByteArray& buffer, quint64& offset)
    {
        return Detail::decodeUint(buffer, offset);
    }
};

template <>
struct For<bool> {
    static QByteArray encode(bool value) { return Bix::writeUint(value ? 1 : 0); }
    static bool decode(const QByteArray& buffer, quint64& offset) { return Detail::decodeUint(buffer, offset) != 0; }
};

template <typename E>
struct For<E, std::enable_if_t<std::is_enum<E>::value>> {
    static QByteArray encode(E value) { return For<unsigned long long>::encode((unsigned long long)(value)); }
    static E decode(const QByteArray& buffer, quint64& offset)
    {
        return static_cast<E>(For<unsigned long long>::decode(buffer, offset));
    }
};

template <>
struct For<QDateTime> {
    static QByteArray encode(const QDateTime& value) { return Bix::writeDateTime(value); }
    static QDateTime decode(const QByteArray& buffer, quint64& offset);
};

// Records: the Bix document without type identifier.
template <typename R>
struct For<R, std::enable_if_t<std::is_base_of<ModelObject, R>::value && !std::is_same<ModelObject, R>::value>> {
    static QByteArray encode(const R& value) { return ModelToBix::convert(value, false); }
    static R decode(const QByteArray& buffer, quint64& offset)
    {
        const ModelObject record = Detail::decodeRecord(R::objectInfo(), buffer, offset);
        if (record.constData()->typeId() != R::Type)
            return R();
        return R(static_cast<const typename R::Data*>(record.constData().get()));
    }
};

template <typename T>
struct For<List<T>> {
    static QByteArray encode(const List<T>& value)
    {
        QByteArray out = Bix::writeUint(quint64(value.size()));
        for (const T& element : value)
            out += Detail::encodeElement<T>(element);
        return out;
    }
    static List<T> decode(const QByteArray& buffer, quint64& offset)
    {
        const quint64 count = Detail::decodeUint(buffer, offset);
        List<T> list;
        for (quint64 i = 0; i < count; ++i) {
            if (offset >= quint64(buffer.size()))
                throw Exception("Insufficient members of List", {}, HERE);
            const quint64 before = offset;
            list.append(Detail::decodeElement<T>(buffer, offset));
            // A record cut short reads as empty without consuming anything:
            // the list ends there.
            if (offset == before)
                throw Exception("Insufficient members of List", {}, HERE);
        }
        return list;
    }
};

// Written in sorted order, read back as a list.
template <typename T>
struct For<Set<T>> {
    static QByteArray encode(const Set<T>& value) { return For<List<T>>::encode(value.sorted()); }
    static Set<T> decode(const QByteArray& buffer, quint64& offset)
    {
        const List<T> list = For<List<T>>::decode(buffer, offset);
        return Set<T>(list.begin(), list.end());
    }
};

template <typename... T>
struct For<std::tuple<T...>> {
    static QByteArray encode(const std::tuple<T...>& value)
    {
        QByteArray out;
        std::apply([&out](const T&... component) { ((out += Detail::encodeElement<T>(component)), ...); }, value);
        return out;
    }
    static std::tuple<T...> decode(const QByteArray& buffer, quint64& offset)
    {
        // Braced initialisation evaluates the components in order.
        return std::tuple<T...>{Detail::decodeElement<T>(buffer, offset)...};
    }
};

} // namespace Serialization
