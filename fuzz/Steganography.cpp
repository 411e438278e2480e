// Reads arbitrary bytes as an image of Steganography::obfuscate, and wraps
// them as a payload. Checks: an accepted image is exactly what obfuscate
// makes of its payload, apart from the fill behind the payload; a refused
// one gives a null array; every payload survives its own image.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes images of a few payloads and exits.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Wemba/Networking/Steganography.h"
#include "Wemba/Networking/bmp_header.h"

#include <QDir>

namespace {

using FuzzSupport::check;

void writeSeeds(const QString& directory)
{
    QDir().mkpath(directory);
    const QList<QByteArray> payloads{QByteArray(), QByteArray("x"), QByteArray(9, 'n'), QByteArray(1000, '\x7f')};
    for (int i = 0; i < payloads.size(); ++i)
        FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("image%1").arg(i)),
                             Steganography::obfuscate(payloads[i]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialised = [] {
        FuzzFiles::initialize(writeSeeds);
        return true;
    }();
    (void)initialised;
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));

    const QByteArray payload = Steganography::deobfuscate(input);
    if (!payload.isNull()) {
        check(input.size() >= int(bmp_header::headerSize), "accepted without headers");
        check(payload.size() <= input.size() - int(bmp_header::headerSize), "payload longer than the image");
        const QByteArray again = Steganography::obfuscate(payload);
        check(again.size() == input.size(), "accepted an image of another size");
        check(again.left(int(bmp_header::headerSize)) == input.left(int(bmp_header::headerSize)),
              "accepted other header bytes");
        check(input.mid(int(bmp_header::headerSize), payload.size()) == payload, "payload not taken as it stands");
    }

    const QByteArray image = Steganography::obfuscate(input);
    const QByteArray back = Steganography::deobfuscate(image);
    check(!back.isNull() && back == input, "a payload did not survive its image");
    return 0;
}
