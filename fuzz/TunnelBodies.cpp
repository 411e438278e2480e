// Opens arbitrary bytes as the sealed bodies of HTTP tunnel requests and
// answers, and seals fuzzed messages. Byte 0 chooses the cipher (modulo 3)
// and the mode (bit 2). Mode 0 opens the rest as a body; mode 1 seals the
// rest as a payload and opens it, so that the image inside the seal is
// fuzzed too. Checks: opening throws only RuntimeException; a payload that
// opens to an image gives its message, anything else an empty message; a
// sealed message opens unchanged.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes a few sealed messages and exits.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Wemba/Cryptography/Sponge.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/Datagram/Encoder.h"
#include "Wemba/Networking/Steganography.h"
#include "Wemba/Networking/Web/Decoder.h"
#include "Wemba/Networking/Web/Encoder.h"

#include <QDir>

#include <memory>

namespace {

using Cipher = AuthenticatedEncryption::Cipher;
using FuzzSupport::check;

struct Keys {
    std::unique_ptr<Datagram::Encoder> sealer;
    std::unique_ptr<Web::Encoder> encoder;
    std::unique_ptr<Web::Decoder> decoder;
};

const Sponge& sponge()
{
    static const Sponge fixed(QByteArray(Sponge::seedBytes, '\x5a'), false);
    return fixed;
}

// One set per cipher; none for a cipher this processor cannot run.
const Keys& keysFor(Cipher cipher)
{
    static const std::vector<Keys> keys = [] {
        std::vector<Keys> made;
        for (Cipher c : {Cipher::Keccak, Cipher::XChachaPoly, Cipher::AesGcm}) {
            Keys set;
            if (AuthenticatedEncryption::supportedCipher(c)) {
                set.sealer = std::make_unique<Datagram::Encoder>(sponge(), c);
                set.encoder = std::make_unique<Web::Encoder>(sponge(), c);
                set.decoder = std::make_unique<Web::Decoder>(sponge(), c);
            }
            made.push_back(std::move(set));
        }
        return made;
    }();
    return keys[size_t(cipher)];
}

void writeSeeds(const QString& directory)
{
    QDir().mkpath(directory);
    const Keys& keys = keysFor(Cipher::XChachaPoly);
    const QList<QByteArray> seeds{QByteArray(1, '\1') + keys.encoder->encode("blablabla"),
                                  QByteArray(1, '\1') + keys.encoder->encode(QByteArray("")),
                                  QByteArray(1, '\5') + Steganography::obfuscate("a message"),
                                  QByteArray(1, '\5') + QByteArray("no image")};
    for (int i = 0; i < seeds.size(); ++i)
        FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("seed%1").arg(i)), seeds[i]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialised = [] {
        FuzzFiles::initialize(writeSeeds);
        return true;
    }();
    (void)initialised;
    if (size < 1)
        return 0;
    const Keys& keys = keysFor(Cipher(data[0] % 3));
    if (!keys.decoder)
        return 0;
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), int(size - 1));
    if ((data[0] & 4) == 0) {
        try {
            keys.decoder->decode(rest);
        } catch (const RuntimeException&) {
        }
        return 0;
    }
    if (rest.isEmpty())
        return 0;
    const QByteArray body = keys.sealer->encode(rest);
    const QByteArray message = keys.decoder->decode(body);
    const QByteArray expected = Steganography::deobfuscate(rest);
    check(message == expected, "an opened body did not give its image's message");
    check(keys.decoder->decode(keys.encoder->encode(rest)) == rest, "a sealed message did not open unchanged");
    return 0;
}
