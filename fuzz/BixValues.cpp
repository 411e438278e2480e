// Decodes arbitrary bytes with the Bix value readers, BixStream and the
// Serialization::For<T> decoders. Decoders may throw Serialization::Exception
// (or RuntimeException for an offset at the end); nothing else may happen, and
// what decodes must encode back to a value that decodes equally.
#include "Wemba/Logging/Log.h"
#include "Wemba/Model/Extension.h"
#include "Wemba/Serialization/Bix.h"
#include "Wemba/Serialization/BixStream.h"
#include "Wemba/Serialization/Serialization.h"

#include <QBuffer>

#include <cstdio>
#include <cstdlib>

namespace {

// Decodes from offset 0, encodes the result and decodes that again. Values are compared, not
// bytes, so input that is a different encoding of the same value still passes.
template <typename T>
void decodeAt(const QByteArray& input)
{
    try {
        quint64 offset = 0;
        const T value = Serialization::For<T>::decode(input, offset);
        // Stopping short of the end is fine, since trailing bytes are allowed here; only an offset
        // past the input aborts.
        if (offset > quint64(input.size()))
            abort();
        const QByteArray encoded = Serialization::For<T>::encode(value);
        quint64 again = 0;
        // The second decode must also use up its input exactly: an encoding of 9 bytes has to
        // leave the offset at 9.
        if (!(Serialization::For<T>::decode(encoded, again) == value) || again != quint64(encoded.size())) {
            fprintf(stderr, "Round trip changed a value\n");
            abort();
        }
    } catch (const RuntimeException&) {
    }
}

// Uses the decode overload without an offset and drops the result, so only the kind of exception
// is tested, not the round trip.
template <typename T>
void decodeWhole(const QByteArray& input)
{
    try {
        Serialization::For<T>::decode(input);
    } catch (const RuntimeException&) {
    }
}

void rawReaders(const QByteArray& input)
{
    if (input.isEmpty())
        return;
    const auto* data = reinterpret_cast<const uchar*>(input.constData());
    const quint64 size = quint64(input.size());
    quint64 used = 0;
    Bix::readUintRaw(data, size, &used);
    Bix::readSintRaw(data, size, &used);
    Bix::readDateTimeRaw(data, size, &used);
    const QByteArray bytes = Bix::readByteArrayRaw(data, size, &used);
    // A nonzero count must cover the returned bytes plus at least one more: 5 bytes need a count
    // of 6 or higher. A count of 0 skips that test.
    if (used > size || (used && quint64(bytes.size()) + 1 > used))
        abort();
    Bix::readStringRaw(data, size, &used);
}

void stream(const QByteArray& input)
{
    QBuffer buffer;
    buffer.setData(input);
    buffer.open(QIODevice::ReadOnly);
    BixStream in(&buffer);
    // Ends only when the reads reach the end of the buffer, so a round without progress would
    // hang. No exception is caught here, unlike in decodeAt.
    while (!in.atEnd()) {
        in.readUint();
        in.readSint();
        in.readDateTime();
        in.readString(1024);
        in.readByteArray(1024);
        in.readFixedSize(3);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Logging::init(Severity::Emergency, {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One copy serves all targets, which take it as const and so see the same bytes.
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    rawReaders(input);
    stream(input);
    decodeAt<long long>(input);
    decodeAt<unsigned long long>(input);
    decodeAt<bool>(input);
    decodeAt<QDateTime>(input);
    decodeAt<List<QByteArray>>(input);
    decodeAt<List<QString>>(input);
    decodeAt<Set<QByteArray>>(input);
    decodeAt<List<long long>>(input);
    decodeAt<std::tuple<QByteArray, long long, QString>>(input);
    decodeAt<List<Extension>>(input);
    decodeAt<Extension>(input);
    decodeWhole<QString>(input);
    decodeWhole<QJsonObject>(input);
    decodeWhole<QJsonArray>(input);
    return 0;
}
