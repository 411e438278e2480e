#pragma once

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/KeyStream.h"
#include "Wemba/Serialization/Merkle/Reader.h"
#include "Wemba/Serialization/ModelFromBix.h"

#include <QByteArray>

namespace Object {

// Reads records stored as merkle objects: their Bix encoding, type
// identifier first.
class Reader {
public:
    explicit Reader(Merkle::Reader reader) : _reader(std::move(reader)) {}

    bool has(const QByteArray& rootKey) const { return _reader.has(rootKey); }
    // As has(), but a lookup that failed throws its failure.
    bool contains(const QByteArray& rootKey) const { return _reader.contains(rootKey); }

    // The record of type T under the key. Throws "Could not deserialize
    // ByteArray" when the stored bytes are no record of type T.
    template <typename T>
    T get(const QByteArray& rootKey) const
    {
        const std::unique_ptr<KeyStream> stream = _reader.open(rootKey);
        const ModelObject record = ModelFromBix::read(T::objectInfo(), *stream, true);
        if (record.constData()->typeId() == ModelObject::Type)
            throw RuntimeException(QStringLiteral("Could not deserialize ByteArray"), {}, HERE);
        if (record.constData()->typeId() != T::Type)
            return T();
        return T(static_cast<const typename T::Data*>(record.constData().get()));
    }

private:
    Merkle::Reader _reader;
};

} // namespace Object
