/*
 * Copies a range of bytes from one open file to another at explicit offsets, so neither file's
 * position moves. copyFileRange lets the kernel do the work and hands what is left to pcopy at the
 * first refusal. Both return the count actually copied, which is short of len when reading or
 * writing stops early.
 */
#include "Wemba/Serialization/Dara/SeekFile.h"

#include "Wemba/Logging/Log.h"

#include <QByteArray>

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace Dara {

SeekFile::SeekFile(const QString& name) : QFile(name) {}

SeekFile::~SeekFile() = default;

std::uint64_t SeekFile::copyFileRange(QFile& input, std::uint64_t sourceOffset, std::uint64_t outputOffset,
                                      std::size_t len)
{
    if (len == 0)
        return 0;
    loff_t inPosition = loff_t(sourceOffset);
    loff_t outPosition = loff_t(outputOffset);
    std::uint64_t bytesCopied = 0;
    while (len > 0) {
        const ssize_t result = ::copy_file_range(input.handle(), &inPosition, handle(), &outPosition, len, 0);
        // An interrupted call copied nothing and left both positions alone, so the same request is
        // made again.
        if (result < 0 && errno == EINTR)
            continue;
        // Zero counts as a refusal too, since repeating a call that makes no progress would not
        // end. len is already what remains: with 100 asked for and 60 copied, pcopy gets 40 bytes,
        // with both offsets moved up by 60.
        if (result <= 0) {
            LOG_WARNING("copy_file_range() returned < zero", len, bytesCopied, result, size(), input.size());
            return bytesCopied + pcopy(input, sourceOffset + bytesCopied, outputOffset + bytesCopied, len);
        }
        bytesCopied += std::uint64_t(result);
        len -= std::size_t(result);
    }
    return bytesCopied;
}

std::uint64_t SeekFile::pcopy(QFile& input, std::uint64_t sourceOffset, std::uint64_t outputOffset, std::size_t len)
{
    if (len == 0)
        return 0;
    QByteArray buffer(int(std::min<std::size_t>(len, 1 << 20)), '\0');
    std::uint64_t bytesCopied = 0;
    while (len > 0) {
        const std::size_t want = std::min<std::size_t>(len, std::size_t(buffer.size()));
        ssize_t bytesRead;
        do {
            bytesRead = ::pread(input.handle(), buffer.data(), want, off_t(sourceOffset));
        } while (bytesRead < 0 && errno == EINTR);
        if (bytesRead <= 0) {
            LOG_WARNING("Even pread() does not like us", len, bytesCopied, bytesRead);
            return bytesCopied;
        }
        ssize_t written = 0;
        // pwrite may take fewer bytes than offered; the rest is offered again before the next
        // read.
        while (written < bytesRead) {
            ssize_t w = ::pwrite(handle(), buffer.constData() + written, std::size_t(bytesRead - written),
                                 off_t(outputOffset + std::uint64_t(written)));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                LOG_WARNING("Even pwrite() does not let us write", len, bytesCopied, w);
                return bytesCopied + std::uint64_t(written);
            }
            written += w;
        }
        sourceOffset += std::uint64_t(bytesRead);
        outputOffset += std::uint64_t(bytesRead);
        bytesCopied += std::uint64_t(bytesRead);
        len -= std::size_t(bytesRead);
    }
    return bytesCopied;
}

} // namespace Dara
