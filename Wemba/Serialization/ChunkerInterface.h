#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>

// A rule that cuts a byte stream into chunks at boundaries chosen by the
// content. Implementations are immutable and may be used from any thread.
class ChunkerInterface {
public:
    virtual ~ChunkerInterface() = default;

    // The largest length allowed for a chunk that starts at this stream offset.
    virtual uint64_t maximumChunkSize(uint64_t offset) const = 0;
    // The length of the chunk that starts at the stream offset, whose bytes
    // begin at data, with length bytes available.
    virtual uint64_t chunkEnd(uint64_t offset, const unsigned char* data, uint64_t length) const = 0;
    // The configuration, as it is stored and sent to peers.
    virtual QJsonObject toJson() const = 0;
    // A one-line description.
    virtual QString humanReadableString() const = 0;
};
