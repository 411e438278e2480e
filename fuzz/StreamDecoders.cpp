// Feeds both stream decoders (legacy and authenticated with XChaCha20-Poly1305)
// bytes after a fixed key schedule, cut at fuzzed places. Mode 0 feeds the
// input as it is; mode 1 frames fuzzed packets with the paired encoder and
// flips one fuzzed bit. Checks: decode() takes at most what is buffered,
// frames before the damage decode to their packets, and nothing decodes
// after the first failure that the damaged frame does not explain; each cut
// frame's size is the bytes it took, and a frame reported as still arriving
// is longer than what is held. The storage the decoder keeps is bounded by a
// fuzzed limit or not at all; a bounded one changes between reads, as a
// connection's does when it takes or gives back a free share.
#include "Support/FuzzCheck.h"
#include "Support/FuzzFiles.h"

#include "Wemba/Cryptography/Sponge.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Networking/Stream/Connection.h"


#include <sodium.h>

#include <optional>

namespace {

using Cipher = AuthenticatedEncryption::Cipher;

const Sponge& schedule()
{
    static const Sponge sponge = [] {
        FuzzFiles::quietLog();
        if (sodium_init() < 0)
            std::abort();
        return Sponge(QByteArray(Sponge::seedBytes, '\x42'), false);
    }();
    return sponge;
}

// The packets of the fed stream, in order, up to the first failure; decode()
// errors end the run too.
QList<QByteArray> decodeAll(Stream::Decoder& decoder, const QByteArray& stream, const QList<int>& cuts,
                            int storageLimit, bool& failed)
{
    QList<QFuture<QByteArray>> futures;
    int at = 0;
    int cut = 0;
    failed = false;
    while (at < stream.size() && !failed) {
        const int chunk = cuts.isEmpty() ? stream.size() : cuts[cut++ % cuts.size()];
        if (storageLimit > 0)
            decoder.limitStorage(cut % 2 == 0 ? storageLimit : chunk * 64);
        decoder.feed(stream.mid(at, chunk));
        at += chunk;
        try {
            for (;;) {
                const int held = decoder.buffered();
                std::optional<QFuture<QByteArray>> frame = decoder.decode();
                if (!frame) {
                    FuzzSupport::check(decoder.buffered() == held, "a decode without a frame took bytes");
                    FuzzSupport::check(decoder.awaitedBytes() == 0 || decoder.awaitedBytes() > held,
                                       "a complete frame was reported as awaited");
                    break;
                }
                FuzzSupport::check(held - decoder.buffered() == decoder.frameBytes(),
                                   "a frame's size is not the bytes it took");
                FuzzSupport::check(decoder.awaitedBytes() == 0, "a cut frame is still awaited");
                futures.append(*frame);
            }
        } catch (const Exception&) {
            failed = true;
        }
    }
    QList<QByteArray> packets;
    for (QFuture<QByteArray>& future : futures) {
        try {
            // Waiting first: result() alone may miss an exception that is
            // reported while it looks.
            future.waitForFinished();
            packets.append(future.result());
        } catch (const Exception&) {
            failed = true;
            break;
        }
    }
    return packets;
}

} // namespace

// Input: mode byte, cut count, cut sizes, then the body; in mode 1 the body
// is packets separated by "|", and two bytes choose the bit to flip.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Sponge& sponge = schedule();
    if (size < 4)
        return 0;
    const int mode = data[0] % 2;
    const int cutCount = data[1] % 8;
    size_t at = 2;
    QList<int> cuts;
    for (int i = 0; i < cutCount && at < size; ++i)
        cuts.append(data[at++] + 1);
    const QByteArray body(reinterpret_cast<const char*>(data + at), int(size - at));

    for (const std::optional<Cipher> cipher : {std::optional<Cipher>(), std::optional<Cipher>(Cipher::XChachaPoly)}) {
        auto decoder = Stream::Connection::decoderFor(sponge, Stream::Buffer(), cipher);
        // The high bits of the cut count's byte bound the kept storage, down
        // to a few bytes, as a connection's share does.
        const int limit = (data[1] >> 3) * 64;
        if (limit > 0)
            decoder->limitStorage(limit);
        bool failed = false;
        if (mode == 0) {
            decodeAll(*decoder, body, cuts, limit, failed);
            continue;
        }
        if (body.size() < 2)
            return 0;
        const int flip = (uchar(body[0]) << 8) | uchar(body[1]);
        const QList<QByteArray> packets = body.mid(2).split('|');
        auto encoder = Stream::Connection::encoderFor(sponge, cipher);
        QByteArray stream;
        QList<int> ends;
        for (const QByteArray& packet : packets) {
            stream += encoder->encode(packet);
            ends.append(stream.size());
        }
        const bool damaged = flip / 8 < stream.size();
        if (damaged)
            stream[flip / 8] = char(stream[flip / 8] ^ (1 << (flip % 8)));
        const QList<QByteArray> decoded = decodeAll(*decoder, stream, cuts, limit, failed);
        int intact = 0;
        while (intact < packets.size() && (!damaged || ends[intact] <= flip / 8))
            ++intact;
        FuzzSupport::check(decoded.size() >= intact, "an intact frame was lost");
        FuzzSupport::check(decoded.size() <= intact || !damaged, "a damaged frame decoded");
        for (int i = 0; i < decoded.size(); ++i)
            FuzzSupport::check(decoded[i] == packets[i], "a frame decoded to another packet");
        FuzzSupport::check(damaged || !failed, "an undamaged stream failed");
    }
    return 0;
}
