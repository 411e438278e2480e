#include "Wemba/Networking/Steganography.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/bmp_header.h"

#include <QtEndian>

#include <cstring>

QByteArray Steganography::obfuscate(const QByteArray& payload)
{
    const quint32 size = quint32(payload.size());
    const quint64 fileSize = bmp_header::dimensionsFor(size).fileSize;
    if (fileSize > maximumImageSize)
        throw RuntimeException(QStringLiteral("Payload too large for an image"),
                               {{"size", QString::number(payload.size())}}, HERE);
    const bmp_header header(size);
    QByteArray image(int(fileSize), Qt::Uninitialized);
    char* out = image.data();
    std::memcpy(out, &header, bmp_header::headerSize);
    out += bmp_header::headerSize;
    if (size != 0)
        std::memcpy(out, payload.constData(), size);
    out += size;
    std::memset(out, 0, size_t(image.constData() + image.size() - out));
    return image;
}

// The checks in order: room for the headers, the "BM" signature, the total
// size that the claimed length implies, and every header byte.
QByteArray Steganography::deobfuscate(const QByteArray& message)
{
    const int headerSize = int(bmp_header::headerSize);
    if (message.size() < headerSize) {
        LOG_ERROR("Not enough data for headers. Expected at least {headerSize} bytes, got {message.size()} bytes.",
                  headerSize, message.size(), message);
        return {};
    }
    if (message.at(0) != 'B' || message.at(1) != 'M') {
        LOG_ERROR("Not a valid BMP header.", message);
        return {};
    }
    const quint32 length = qFromLittleEndian<quint32>(message.constData() + bmp_header::pixelOffset);
    const quint64 correctSize = bmp_header::dimensionsFor(length).fileSize;
    if (correctSize != quint64(message.size())) {
        LOG_ERROR("Message truncated. Expected {correctSize} bytes, got {message.size()} bytes.", correctSize,
                  message.size(), message);
        return {};
    }
    const bmp_header expected(length);
    if (std::memcmp(&expected, message.constData(), bmp_header::headerSize) != 0) {
        LOG_ERROR("Header was not produced by Steganography::obfuscate", message);
        return {};
    }
    return message.mid(headerSize, int(length));
}
