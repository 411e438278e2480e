#pragma once

#include "Wemba/Serialization/KeyStream.h"
#include "Wemba/Serialization/Merkle/Writer.h"
#include "Wemba/Serialization/ModelToBix.h"
#include "Wemba/Serialization/StreamChunker.h"

#include <QByteArray>

namespace Object {

// Stores records as merkle objects, always cut into small chunks.
class Writer {
public:
    explicit Writer(Merkle::Writer writer) : _writer(std::move(writer)) {}

    // The record's root key; empty when it was not written whole.
    template <typename T>
    QByteArray put(const T& record) const
    {
        const std::unique_ptr<KeyStream> stream = _writer.open(StreamChunker::smallChunks());
        if (!ModelToBix::write(*stream, record, true))
            return QByteArray();
        return stream->getRootKey();
    }

private:
    Merkle::Writer _writer;
};

} // namespace Object
