#pragma once

#include <QFile>

#include <cstddef>
#include <cstdint>

namespace Dara {

// A file that copies byte ranges from another open file into itself at given
// positions, by the two files' descriptors, leaving both file positions as
// they are. Both files should be opened unbuffered.
class SeekFile : public QFile {
public:
    explicit SeekFile(const QString& name);
    ~SeekFile() override;

    // Copies in the kernel (copy_file_range); what the kernel refuses is
    // copied by pcopy. Returns the bytes copied; never throws.
    std::uint64_t copyFileRange(QFile& input, std::uint64_t sourceOffset, std::uint64_t outputOffset,
                                std::size_t len);
    // Copies through a buffer of at most 1 MiB with pread and pwrite. Returns
    // the bytes copied; never throws.
    std::uint64_t pcopy(QFile& input, std::uint64_t sourceOffset, std::uint64_t outputOffset, std::size_t len);
};

} // namespace Dara
