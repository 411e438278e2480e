// Reads arbitrary bytes as a chunker configuration text, the way a project's
// settings and a join kit from a peer are read, and the parsed JSON object
// straight through RollingHashChunker::fromJson. Refusals are Exceptions and
// nothing else may happen; a chunker that was built must write a
// configuration that reads back equal, and must cut the input bytes within
// its rules.
#include "Wemba/Logging/Exception.h"
#include "Wemba/Serialization/RollingHashChunker.h"
#include "Wemba/Serialization/StreamChunker.h"
#include "fuzz/Support/FuzzCheck.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstdlib>

using FuzzSupport::check;

namespace {

void cut(const StreamChunker& chunker, const QByteArray& input)
{
    const auto* data = reinterpret_cast<const unsigned char*>(input.constData());
    const uint64_t size = uint64_t(input.size());
    uint64_t offset = 0;
    while (offset < size) {
        const uint64_t n = chunker.chunkEnd(offset, data + offset, size - offset);
        check(n > 0 && n <= size - offset, "chunk length out of range");
        check(n < chunker.maximumChunkSize(offset) || n == size - offset, "chunk at or beyond the maximum");
        offset += n;
    }
}

void fromText(const QByteArray& input)
{
    try {
        const StreamChunker chunker(input);
        const QByteArray text = chunker.configuration();
        check(StreamChunker(text) == chunker, "configuration did not read back equal");
        chunker.humanReadableString();
        cut(chunker, input);
    } catch (const Exception&) {
    }
}

void fromObject(const QByteArray& input)
{
    const QJsonObject object = QJsonDocument::fromJson(input).object();
    try {
        const RollingHashChunker chunker = RollingHashChunker::fromJson(object);
        check(RollingHashChunker::fromJson(chunker.toJson()) == chunker, "toJson did not read back equal");
        check(chunker.maximumChunkSize(0) <= RollingHashChunker::maximumChunkSizeLimit, "maximum above the limit");
    } catch (const Exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    fromText(input);
    fromObject(input);
    return 0;
}
