#pragma once

#include "Wemba/Serialization/ChunkerInterface.h"

#include <cstdint>
#include <map>
#include <utility>

// Finds content-defined chunk boundaries with a rolling hash over a window of
// 256 bytes. Among the allowed chunk lengths p (the minimum and every multiple
// of the unit size up to the search limit), the chunk ends at the p whose
// window (bytes p - 255 to p of the chunk's data) has the greatest hash; ties
// go to the shortest chunk. The allowed lengths come from a table keyed by
// stream offset: the entry with the greatest offset not above a chunk's start
// applies to it.
//
// Short data: up to the minimum it is one chunk; below the worthy length
// (minimum + (maximum - minimum) / 2) it is one chunk too; from there the
// search runs up to the data's end, or up to the maximum when the data covers
// it, in which case a chunk is at most maximum - 1 bytes long.
//
// Immutable; any number of threads may search with one chunker at once.
// Failures throw RuntimeException.
class RollingHashChunker : public ChunkerInterface {
public:
    // Stream offset -> (minimum, maximum) chunk length.
    using ChunkSizes = std::map<uint64_t, std::pair<uint64_t, uint64_t>>;

    static constexpr unsigned int windowSize = 256;
    // fromJson refuses larger maxima: a writer buffers several maximal chunks
    // in one byte array, which must stay well below 2^31 bytes.
    static constexpr uint64_t maximumChunkSizeLimit = uint64_t(64) << 20;

    // Checks that the table is not empty and starts at offset 0, that the unit
    // is positive, and for each entry that 256 <= minimum, unit <= minimum,
    // minimum < maximum and both are multiples of the unit.
    RollingHashChunker(const ChunkSizes& chunkSizes, uint64_t unitSize);

    // The chunker of a configuration object as toJson writes it. The numbers
    // are JSON strings of decimal digits below 2^32; maxima above
    // maximumChunkSizeLimit are refused.
    static RollingHashChunker fromJson(const QJsonObject& object);
    QJsonObject toJson() const override;

    // (minimum, maximum) of the entry that applies at the stream offset.
    std::pair<uint64_t, uint64_t> minmaxChunkSize(uint64_t offset) const;
    uint64_t maximumChunkSize(uint64_t offset) const override;

    // chunkEndParallel for unit size 1, chunkEndSingle otherwise.
    uint64_t chunkEnd(uint64_t offset, const unsigned char* data, uint64_t length) const override;
    // The search on the calling thread.
    uint64_t chunkEndSingle(uint64_t offset, const unsigned char* data, uint64_t length) const;
    // The same result for unit size 1, with the search limit split into up to
    // threadCount() segments (one per 32768 bytes of it): all but the last run
    // on Qt's global thread pool, the last on the calling thread.
    uint64_t chunkEndParallel(uint64_t offset, const unsigned char* data, uint64_t length) const;
    // The same with a given number of threads (clamped to 1..32).
    uint64_t chunkEndParallel(uint64_t offset, const unsigned char* data, uint64_t length,
                              unsigned int threads) const;

    // The hardware threads of this machine, clamped to 1..32, found once.
    static unsigned int threadCount();

    QString humanReadableString() const override;

    const ChunkSizes& chunkSizes() const { return _chunkSizes; }
    uint64_t unitSize() const { return _unitSize; }

    bool operator==(const RollingHashChunker& other) const;
    bool operator!=(const RollingHashChunker& other) const { return !(*this == other); }

private:
    ChunkSizes _chunkSizes;
    uint64_t _unitSize;
};
