#pragma once

#include <QtEndian>
#include <QtGlobal>

// The 58 leading bytes of the images Steganography::obfuscate makes: a BMP
// file header and a 40-byte info header for an uncompressed 24-bit image,
// then the payload length, which is the first 4 bytes of the pixel area. All
// fields little-endian, packed. The image is w x h pixels with w a multiple
// of 4 (so rows need no padding), just large enough for the length field and
// the payload. The fields hold their bytes in file order: read them with
// qFromLittleEndian.
#pragma pack(push, 1)
struct bmp_header {
    static constexpr quint32 headerSize = 58;
    // The file header and the info header, in front of the pixel area.
    static constexpr quint32 pixelOffset = 54;

    struct Dimensions {
        quint64 width;
        quint64 height;
        // pixelOffset + 3 * width * height, computed without wrapping.
        quint64 fileSize;
    };
    // The image size for a payload of that many bytes, in 64 bits, so that a
    // claimed length from untrusted bytes cannot wrap it.
    static Dimensions dimensionsFor(quint32 payloadSize);

    explicit bmp_header(quint32 payload_size);

    quint16 bfType;
    quint32 bfSize;
    quint16 bfReserved1;
    quint16 bfReserved2;
    quint32 bfOffBits;
    quint32 biSize;
    qint32 biWidth;
    qint32 biHeight;
    quint16 biPlanes;
    quint16 biBitCount;
    quint32 biCompression;
    quint32 biSizeImage;
    qint32 biXPelsPerMeter;
    qint32 biYPelsPerMeter;
    quint32 biClrUsed;
    quint32 biClrImportant;
    quint32 payload_size;
};
#pragma pack(pop)

static_assert(sizeof(bmp_header) == bmp_header::headerSize, "the header is packed without gaps");
