// Opens arbitrary bytes as sealed datagrams with each cipher, and seals
// fuzzed payloads and damages one bit. Checks: decode throws only
// RuntimeException; a sealed payload opens unchanged; a packet with any bit
// flipped never opens.
//
// Input: byte 0 chooses the cipher (modulo 3) and the mode (bit 2); mode 0
// decodes the rest as a packet, mode 1 seals the rest after two bytes that
// choose the bit to flip (a bit beyond the packet flips none).
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Wemba/Cryptography/Sponge.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/Datagram/Decoder.h"
#include "Wemba/Networking/Datagram/Encoder.h"

#include <memory>

namespace {

using Cipher = AuthenticatedEncryption::Cipher;
using FuzzSupport::check;

struct Pair {
    std::unique_ptr<Datagram::Encoder> encoder;
    std::unique_ptr<Datagram::Decoder> decoder;
};

// One encoder and its decoder per cipher, keyed from a fixed sponge; none for
// a cipher this processor cannot run.
const Pair& pairFor(Cipher cipher)
{
    static const std::vector<Pair> pairs = [] {
        FuzzFiles::quietLog();
        if (sodium_init() < 0)
            std::abort();
        std::vector<Pair> made;
        for (Cipher c : {Cipher::Keccak, Cipher::XChachaPoly, Cipher::AesGcm}) {
            Pair pair;
            if (AuthenticatedEncryption::supportedCipher(c)) {
                const Sponge sponge(QByteArray(Sponge::seedBytes, '\x42'), false);
                pair.encoder = std::make_unique<Datagram::Encoder>(sponge, c);
                pair.decoder = std::make_unique<Datagram::Decoder>(sponge, c);
            }
            made.push_back(std::move(pair));
        }
        return made;
    }();
    return pairs[size_t(cipher)];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const Pair& pair = pairFor(Cipher(data[0] % 3));
    if (!pair.decoder)
        return 0;
    const bool seal = (data[0] & 4) != 0;
    if (!seal) {
        const QByteArray packet(reinterpret_cast<const char*>(data + 1), int(size - 1));
        try {
            const QByteArray payload = pair.decoder->decode(packet);
            check(payload.size() == packet.size() - pair.encoder->encryption().nonceSize() - 16,
                  "payload of the wrong length");
        } catch (const RuntimeException&) {
        }
        return 0;
    }
    if (size < 3)
        return 0;
    const int bit = data[1] | (data[2] << 8);
    const QByteArray payload(reinterpret_cast<const char*>(data + 3), int(size - 3));
    QByteArray packet;
    try {
        packet = pair.encoder->encode(payload);
    } catch (const RuntimeException&) {
        check(payload.isEmpty(), "a payload that fits was refused");
        return 0;
    }
    check(!payload.isEmpty(), "an empty payload was sealed");
    check(pair.decoder->decode(packet) == payload, "a sealed payload did not open unchanged");
    if (bit < packet.size() * 8) {
        packet[bit / 8] = char(packet[bit / 8] ^ (1 << (bit % 8)));
        bool opened = true;
        try {
            pair.decoder->decode(packet);
        } catch (const RuntimeException&) {
            opened = false;
        }
        check(!opened, "a damaged packet opened");
    }
    return 0;
}
