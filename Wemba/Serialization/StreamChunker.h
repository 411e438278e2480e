#pragma once

#include "Wemba/Serialization/ChunkerInterface.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

// The chunking rule of a stream, as a value: copies share one immutable
// chunker and may be used on any thread. It can be named by a preset
// ("RollingHash:SmallChunks", "RollingHash:LargeChunks") or by a configuration
// text, which is stored in project settings and sent to peers:
//   {"algo": "RollingHash", "config": <RollingHashChunker::toJson()>,
//    "type": "ChunkerConfig"}
class StreamChunker {
public:
    // Throws RuntimeException for a null chunker.
    explicit StreamChunker(std::shared_ptr<const ChunkerInterface> chunker);
    // A rolling-hash chunker with the single entry (offset 0: minimum,
    // maximum); its constructor's RuntimeExceptions pass through.
    StreamChunker(uint64_t minimum, uint64_t maximum, unsigned int unit);
    // A preset name (exactly, case-sensitive) or a configuration text. A text
    // that is no usable configuration throws ConfigurationException; a bad
    // "config" object throws the chunker's RuntimeException. Callers reading
    // text from a peer or a file must therefore catch Exception, the base of
    // both.
    explicit StreamChunker(const QByteArray& text);

    // Minimum 4096, maximum 32768, unit 1.
    static StreamChunker smallChunks();
    // Minimum 262144, maximum 2097152, unit 1.
    static StreamChunker largeChunks();

    uint64_t maximumChunkSize(uint64_t offset) const { return _chunker->maximumChunkSize(offset); }
    uint64_t chunkEnd(uint64_t offset, const unsigned char* data, uint64_t length) const
    {
        return _chunker->chunkEnd(offset, data, length);
    }
    QString humanReadableString() const { return _chunker->humanReadableString(); }

    // The configuration text: indented JSON, keys in ascending order.
    QByteArray configuration() const;

    const std::shared_ptr<const ChunkerInterface>& chunker() const { return _chunker; }

    // Equal when they share one chunker or both are rolling-hash chunkers of
    // equal tables and unit sizes.
    bool operator==(const StreamChunker& other) const;
    bool operator!=(const StreamChunker& other) const { return !(*this == other); }

private:
    std::shared_ptr<const ChunkerInterface> _chunker;
};
