#pragma once

#include "Wemba/Serialization/Serialization.h"

#include <QByteArray>

namespace RPC {

// The bytes of a request or response value: Serialization::For of its type,
// decoded from offset 0. Records are their Bix without type identifier (a
// failure throws Serialization::Exception "Could not deserialize
// ModelObject"), a QJsonObject its compact JSON text (failing with the
// parser's error text), a QByteArray itself. A void response has no
// payload: nothing is decoded from whatever arrives.
template <typename T>
struct Payload {
    static QByteArray encode(const T& value) { return Serialization::For<T>::encode(value); }

    static T decode(const QByteArray& bytes)
    {
        if constexpr (Serialization::IsWholeBuffer<T>::value) {
            return Serialization::For<T>::decode(bytes);
        } else {
            quint64 offset = 0;
            return Serialization::For<T>::decode(bytes, offset);
        }
    }
};

} // namespace RPC
