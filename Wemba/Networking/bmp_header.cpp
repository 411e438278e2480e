#include "Wemba/Networking/bmp_header.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>

namespace {

// A field's value with its bytes in little-endian order.
template <typename T, typename V>
T le(V value)
{
    return qToLittleEndian(T(value));
}

} // namespace

// 1. Pixels of 3 bytes for the 4-byte length and the payload, rounded up.
// 2. The side of a square of that many pixels, rounded up (double precision).
// 3. The width: the side rounded up to a multiple of 4, at least 4.
// 4. The height: the rows of that width the pixels need, rounded up.
bmp_header::Dimensions bmp_header::dimensionsFor(quint32 payloadSize)
{
    const quint64 pixels = (quint64(payloadSize) + 6) / 3;
    const quint64 side = quint64(std::ceil(std::sqrt(double(pixels))));
    const quint64 width = (std::max<quint64>(side, 3) + 3) & ~quint64(3);
    const quint64 height = (pixels + width - 1) / width;
    return {width, height, pixelOffset + 3 * width * height};
}

bmp_header::bmp_header(quint32 payloadSize)
{
    const Dimensions size = dimensionsFor(payloadSize);
    bfType = le<decltype(bfType)>(quint16('B') | quint16(quint16('M') << 8));
    bfSize = le<decltype(bfSize)>(quint32(size.fileSize));
    bfReserved1 = le<decltype(bfReserved1)>(0);
    bfReserved2 = le<decltype(bfReserved2)>(0);
    bfOffBits = le<decltype(bfOffBits)>(pixelOffset);
    biSize = le<decltype(biSize)>(40);
    biWidth = le<decltype(biWidth)>(qint32(size.width));
    biHeight = le<decltype(biHeight)>(qint32(size.height));
    biPlanes = le<decltype(biPlanes)>(1);
    biBitCount = le<decltype(biBitCount)>(24);
    biCompression = le<decltype(biCompression)>(0);
    biSizeImage = le<decltype(biSizeImage)>(quint32(3 * size.width * size.height));
    biXPelsPerMeter = le<decltype(biXPelsPerMeter)>(0);
    biYPelsPerMeter = le<decltype(biYPelsPerMeter)>(0);
    biClrUsed = le<decltype(biClrUsed)>(0);
    biClrImportant = le<decltype(biClrImportant)>(0);
    payload_size = le<decltype(payload_size)>(payloadSize);
}
