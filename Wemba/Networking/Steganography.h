#pragma once

#include <QByteArray>

// Carries any byte string as an uncompressed 24-bit BMP image: the header of
// bmp_header, the payload bytes as they are in the pixel area behind the
// length field, and zero bytes up to the image's size. No key or scrambling.
class Steganography {
public:
    // The largest image a QByteArray can hold; a payload whose image would be
    // larger is refused.
    static constexpr quint64 maximumImageSize = 0x7fffffffULL - 64;

    // The image; throws RuntimeException "Payload too large for an image" only
    // for a payload whose image cannot be held in memory (about 2 GiB).
    static QByteArray obfuscate(const QByteArray& payload);
    // The payload of an image exactly as obfuscate makes it (the fill after
    // the payload is not examined), or a null array after logging the reason
    // at Error. Never throws.
    static QByteArray deobfuscate(const QByteArray& message);
};
