#include "Wemba/Serialization/RollingHashChunker.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Constants.h"
#include "Wemba/Serialization/RollingHash.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QThreadPool>
#include <QVector>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

using Serialization::Constants::rollingHashMultiplier;
using Serialization::Constants::rollingHashTable;

namespace {

constexpr uint64_t window = RollingHashChunker::windowSize;
// A search limit from this many bytes on gets one segment (and thread) per
// this many bytes.
constexpr uint64_t segmentBytes = 32768;
// From this many candidates on, one thread runs four interleaved hash chains,
// each over a quarter of them, so that the multiplications of one chain do
// not wait for the other chains' results.
constexpr uint64_t interleavedCandidates = 8192;

[[noreturn]] void failChunking(const QString& message)
{
    throw RuntimeException(message, {}, HERE);
}

// The window hash rolled forward by one byte is
//   hash * multiplier + table[in] * multiplier - table[out] * multiplier^257,
// which these tables give with one multiplication per byte.
struct RollTables {
    uint64_t in[256];
    uint64_t out[256];
};

const RollTables& rollTables()
{
    static const RollTables tables = [] {
        RollTables t{};
        const uint64_t outFactor = RollingHash(unsigned(window)).power() * rollingHashMultiplier;
        for (int b = 0; b < 256; ++b) {
            t.in[b] = uint64_t(rollingHashTable[b]) * rollingHashMultiplier;
            t.out[b] = uint64_t(rollingHashTable[b]) * outFactor;
        }
        return t;
    }();
    return tables;
}

// The greatest window hash of a range of candidates and the first candidate
// that has it.
struct Best {
    uint64_t hash = 0;
    uint64_t position = 0;
};

// The hash of the window of the 256 bytes before the position.
uint64_t primedHash(const unsigned char* data, uint64_t position)
{
    RollingHash hash{unsigned(window)};
    for (uint64_t i = position - window; i < position; ++i) {
        if (hash.hasHash())
            failChunking(QStringLiteral("RollingHash should not have a hash already"));
        hash.update(data[i]);
    }
    if (!hash.hasHash())
        failChunking(QStringLiteral("RollingHash should have a hash by now"));
    return hash.hash();
}

// The best of the candidates in [from, to) that are multiples of the unit;
// the first of them when every hash is 0. Needs window <= from and at least
// one candidate.
Best scanUnits(const unsigned char* data, uint64_t from, uint64_t to, uint64_t unit)
{
    const RollTables& t = rollTables();
    uint64_t hash = primedHash(data, from);
    uint64_t next = from + (unit - from % unit) % unit;
    Best best{0, next};
    for (uint64_t p = from; p < to; ++p) {
        hash = hash * rollingHashMultiplier + t.in[data[p]] - t.out[data[p - window]];
        if (p == next) {
            if (hash > best.hash)
                best = {hash, p};
            next += unit;
        }
    }
    return best;
}

// The best of every position in [from, to) (non-empty, window <= from).
Best scanBytes(const unsigned char* data, uint64_t from, uint64_t to)
{
    const uint64_t count = to - from;
    if (count < interleavedCandidates)
        return scanUnits(data, from, to, 1);

    const RollTables& t = rollTables();
    const uint64_t quarter = count / 4;
    const uint64_t start[4] = {from, from + quarter, from + 2 * quarter, from + 3 * quarter};
    uint64_t h0 = primedHash(data, start[0]);
    uint64_t h1 = primedHash(data, start[1]);
    uint64_t h2 = primedHash(data, start[2]);
    uint64_t h3 = primedHash(data, start[3]);
    const unsigned char* d0 = data + start[0];
    const unsigned char* d1 = data + start[1];
    const unsigned char* d2 = data + start[2];
    const unsigned char* d3 = data + start[3];
    const unsigned char* o0 = d0 - window;
    const unsigned char* o1 = d1 - window;
    const unsigned char* o2 = d2 - window;
    const unsigned char* o3 = d3 - window;
    // Starting from hash 0 at each chain's first position keeps the first
    // maximum: a hash of 0 can only be the maximum if all are 0.
    uint64_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
    uint64_t i0 = 0, i1 = 0, i2 = 0, i3 = 0;
    constexpr uint64_t m = rollingHashMultiplier;
    for (uint64_t i = 0; i < quarter; ++i) {
        h0 = h0 * m + t.in[d0[i]] - t.out[o0[i]];
        h1 = h1 * m + t.in[d1[i]] - t.out[o1[i]];
        h2 = h2 * m + t.in[d2[i]] - t.out[o2[i]];
        h3 = h3 * m + t.in[d3[i]] - t.out[o3[i]];
        if (h0 > b0) {
            b0 = h0;
            i0 = i;
        }
        if (h1 > b1) {
            b1 = h1;
            i1 = i;
        }
        if (h2 > b2) {
            b2 = h2;
            i2 = i;
        }
        if (h3 > b3) {
            b3 = h3;
            i3 = i;
        }
    }
    // The last chain also takes what the division by four left over.
    for (uint64_t i = quarter; i < to - start[3]; ++i) {
        h3 = h3 * m + t.in[d3[i]] - t.out[o3[i]];
        if (h3 > b3) {
            b3 = h3;
            i3 = i;
        }
    }

    Best best{b0, start[0] + i0};
    if (b1 > best.hash)
        best = {b1, start[1] + i1};
    if (b2 > best.hash)
        best = {b2, start[2] + i2};
    if (b3 > best.hash)
        best = {b3, start[3] + i3};
    return best;
}

// Whether the chunk needs a search, and its search limit if so, else its
// length.
struct Limit {
    bool search;
    uint64_t value;
};

Limit searchLimit(uint64_t minimum, uint64_t maximum, uint64_t length)
{
    if (length <= minimum)
        return {false, length};
    if (length >= maximum)
        return {true, maximum};
    const uint64_t worthy = minimum + (maximum - minimum) / 2;
    if (worthy > maximum || worthy < minimum)
        failChunking(QStringLiteral("RollingHashChunker: worthylength is invalid"));
    if (length < worthy)
        return {false, length};
    return {true, length};
}

// The result of a segment run as a task. The task publishes it with a
// release store that the caller reads with an acquire load once the task's
// future finished, which orders the two in a way that race detectors see too.
struct SegmentResult {
    Best best;
    std::atomic<bool> done{false};
};

// Waits for every started segment, also when the caller's own segment threw:
// the segments read the caller's data until they end.
class SegmentsGuard {
public:
    explicit SegmentsGuard(QVector<QFuture<void>>& segments) : _segments(segments) {}
    ~SegmentsGuard()
    {
        for (QFuture<void>& segment : _segments) {
            try {
                segment.waitForFinished();
            } catch (...) {
            }
        }
    }

private:
    QVector<QFuture<void>>& _segments;
};

// An unsigned decimal number below 2^32 in a JSON string, digits only; text
// is the string's value (empty for a value that is no string).
bool readNumber(const QJsonValue& value, uint64_t* number, QString* text)
{
    *text = value.isString() ? value.toString() : QString();
    if (text->isEmpty())
        return false;
    uint64_t result = 0;
    for (const QChar c : *text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        result = result * 10 + uint64_t(c.unicode() - '0');
        if (result > 0xffffffffULL)
            return false;
    }
    *number = result;
    return true;
}

QString quoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

RollingHashChunker::RollingHashChunker(const ChunkSizes& chunkSizes, uint64_t unitSize)
    : _chunkSizes(chunkSizes), _unitSize(unitSize)
{
    if (_chunkSizes.empty())
        failChunking(QStringLiteral("RollingHashChunker: Must have non-empty chunksizes"));
    if (_chunkSizes.begin()->first != 0)
        failChunking(QStringLiteral("RollingHashChunker: First chunksizes must be at zero offset"));
    if (_unitSize == 0)
        failChunking(QStringLiteral("RollingHashChunker: unitsize must be positive"));
    for (const auto& entry : _chunkSizes) {
        const uint64_t minimum = entry.second.first;
        const uint64_t maximum = entry.second.second;
        if (minimum < window)
            failChunking(QStringLiteral("RollingHashChunker: minimum chunking size is too small"));
        if (minimum < _unitSize)
            failChunking(QStringLiteral("RollingHashChunker: minimum < unitsize"));
        if (minimum >= maximum)
            failChunking(QStringLiteral("RollingHashChunker: minimum >= maximum"));
        if (minimum % _unitSize != 0)
            failChunking(QStringLiteral("RollingHashChunker: minimum chunk size is not a multiple of the unitsize"));
        if (maximum % _unitSize != 0)
            failChunking(QStringLiteral("RollingHashChunker: maximum chunk size is not a multiple of the unitsize"));
    }
}

RollingHashChunker RollingHashChunker::fromJson(const QJsonObject& object)
{
    const QJsonValue type = object.value(QStringLiteral("type"));
    if (!type.isString() || type.toString() != QLatin1String("RollingHashChunker"))
        failChunking(QStringLiteral("JSON object is of invalid type"));
    if (object.contains(QStringLiteral("version")))
        failChunking(QStringLiteral("JSON object is of unsupported version"));

    uint64_t unitSize = 0;
    QString text;
    if (!readNumber(object.value(QStringLiteral("unitsize")), &unitSize, &text) || unitSize == 0)
        failChunking(QStringLiteral("JSON unitsize is invalid: ") + quoted(text));

    const QJsonValue chunkSizes = object.value(QStringLiteral("chunksizes"));
    if (!chunkSizes.isArray())
        failChunking(QStringLiteral("JSON invalid chunksizes"));
    ChunkSizes table;
    for (const QJsonValue element : chunkSizes.toArray()) {
        if (!element.isObject())
            failChunking(QStringLiteral("JSON invalid chunksize object"));
        const QJsonObject entry = element.toObject();
        uint64_t offset = 0;
        if (!readNumber(entry.value(QStringLiteral("offset")), &offset, &text) || table.count(offset))
            failChunking(QStringLiteral("JSON offset is invalid: ") + quoted(text));
        uint64_t minimum = 0;
        if (!readNumber(entry.value(QStringLiteral("minimumChunksize")), &minimum, &text))
            failChunking(QStringLiteral("JSON minimum is invalid: ") + quoted(text));
        uint64_t maximum = 0;
        if (!readNumber(entry.value(QStringLiteral("maximumChunksize")), &maximum, &text))
            failChunking(QStringLiteral("JSON maximum is invalid: ") + quoted(text));
        if (maximum > maximumChunkSizeLimit)
            failChunking(QStringLiteral("JSON maximum is above the limit of %1: ").arg(maximumChunkSizeLimit) + quoted(text));
        if (minimum >= maximum)
            failChunking(QStringLiteral("JSON min-max is invalid"));
        table.emplace(offset, std::make_pair(minimum, maximum));
    }
    return RollingHashChunker(table, unitSize);
}

QJsonObject RollingHashChunker::toJson() const
{
    QJsonArray chunkSizes;
    for (const auto& entry : _chunkSizes) {
        chunkSizes.append(QJsonObject{
            {QStringLiteral("offset"), QString::number(entry.first)},
            {QStringLiteral("minimumChunksize"), QString::number(entry.second.first)},
            {QStringLiteral("maximumChunksize"), QString::number(entry.second.second)},
        });
    }
    return QJsonObject{
        {QStringLiteral("type"), QStringLiteral("RollingHashChunker")},
        {QStringLiteral("unitsize"), QString::number(_unitSize)},
        {QStringLiteral("chunksizes"), chunkSizes},
    };
}

std::pair<uint64_t, uint64_t> RollingHashChunker::minmaxChunkSize(uint64_t offset) const
{
    // The table starts at offset 0, so some entry lies at or before any offset.
    auto entry = _chunkSizes.upper_bound(offset);
    --entry;
    return entry->second;
}

uint64_t RollingHashChunker::maximumChunkSize(uint64_t offset) const
{
    return minmaxChunkSize(offset).second;
}

uint64_t RollingHashChunker::chunkEnd(uint64_t offset, const unsigned char* data, uint64_t length) const
{
    if (_unitSize == 1)
        return chunkEndParallel(offset, data, length);
    return chunkEndSingle(offset, data, length);
}

uint64_t RollingHashChunker::chunkEndSingle(uint64_t offset, const unsigned char* data, uint64_t length) const
{
    const auto [minimum, maximum] = minmaxChunkSize(offset);
    const Limit limit = searchLimit(minimum, maximum, length);
    if (!limit.search)
        return limit.value;

    const uint64_t end = _unitSize == 1 ? scanBytes(data, minimum, limit.value).position
                                        : scanUnits(data, minimum, limit.value, _unitSize).position;
    if (end % _unitSize != 0)
        failChunking(QStringLiteral("RollingHashChunker: Highest offset is not a multiple of the unit size"));
    if (end < minimum)
        failChunking(QStringLiteral("RollingHashChunker: Highest offset is smaller than minimum chunk size"));
    if (end > maximum)
        failChunking(QStringLiteral("RollingHashChunker: Highest offset is larger than maximum chunk size"));
    return end;
}

uint64_t RollingHashChunker::chunkEndParallel(uint64_t offset, const unsigned char* data, uint64_t length) const
{
    return chunkEndParallel(offset, data, length, threadCount());
}

uint64_t RollingHashChunker::chunkEndParallel(uint64_t offset, const unsigned char* data, uint64_t length,
                                              unsigned int threads) const
{
    if (_unitSize != 1)
        failChunking(QStringLiteral("Parallel chunk end() cannot handle larger unit sizes."));
    const auto [minimum, maximum] = minmaxChunkSize(offset);
    if (minimum > maximum)
        failChunking(QStringLiteral("Minimum chunk size is larger than maximum chunk size"));
    const Limit limit = searchLimit(minimum, maximum, length);
    if (!limit.search)
        return limit.value;
    const uint64_t end = limit.value;

    threads = std::clamp(threads, 1u, 32u);
    const uint64_t segments = end >= segmentBytes ? std::min<uint64_t>(end / segmentBytes, threads) : 1;
    const uint64_t step = (end - minimum) / segments;

    // Segments without candidates (when the range is shorter than the
    // segment count) start no task. The last segment is never empty.
    const bool split = step != 0 && segments > 1;
    const std::unique_ptr<SegmentResult[]> results(split ? new SegmentResult[segments - 1] : nullptr);
    QVector<QFuture<void>> tasks;
    const SegmentsGuard guard(tasks);
    QThreadPool* pool = QThreadPool::globalInstance();
    for (uint64_t k = 0; split && k + 1 < segments; ++k) {
        const uint64_t from = minimum + k * step;
        const uint64_t to = from + step;
        SegmentResult* result = &results[k];
        // Waiting on a task that no pool thread has started runs it on the
        // waiting thread, so a search from a busy pool thread cannot stall.
        tasks.append(QtConcurrent::run(pool, [data, from, to, result] {
            result->best = scanBytes(data, from, to);
            result->done.store(true, std::memory_order_release);
        }));
    }
    const Best last = scanBytes(data, minimum + (segments - 1) * step, end);

    // In segment order, replacing only by a strictly greater hash: the first
    // maximum wins, as in the single-threaded search.
    bool found = false;
    Best best;
    for (int k = 0; k < tasks.size(); ++k) {
        tasks[k].waitForFinished();
        if (!results[k].done.load(std::memory_order_acquire))
            failChunking(QStringLiteral("RollingHashChunker: a search segment ended without a result"));
        const Best segment = results[k].best;
        if (!found || segment.hash > best.hash) {
            best = segment;
            found = true;
        }
    }
    if (!found || last.hash > best.hash)
        best = last;
    return best.position;
}

unsigned int RollingHashChunker::threadCount()
{
    static const unsigned int count = std::clamp(std::thread::hardware_concurrency(), 1u, 32u);
    return count;
}

QString RollingHashChunker::humanReadableString() const
{
    if (!_chunkSizes.empty() && _chunkSizes.begin()->first == 0) {
        if (_chunkSizes.size() == 1) {
            const auto& sizes = _chunkSizes.begin()->second;
            return QStringLiteral("RollingHash (min %1, max %2)").arg(sizes.first).arg(sizes.second);
        }
        return QStringLiteral("RollingHash Dynamic chunk sizes");
    }
    failChunking(QStringLiteral("RollingHashChunker: Invalid configuration"));
}

bool RollingHashChunker::operator==(const RollingHashChunker& other) const
{
    return _unitSize == other._unitSize && _chunkSizes == other._chunkSizes;
}
