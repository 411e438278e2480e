#pragma once

// A small file system for tests of full disks: a child process of the test
// binary runs in a user and mount namespace of its own (unshare -rm), mounts
// a tmpfs of a few KiB on a directory and fills it.
//
//   TEST_CHILD(onFullDisk) {
//       if (!TestSupport::mountSmallDisk(args.value(0), 64)) return TestSupport::smallDiskUnavailable;
//       ...
//   }
//   const auto result = TestSupport::runOnSmallDisk("onFullDisk", {dir.path()});
//   if (TestSupport::smallDiskSkipped(result)) GTEST_SKIP() << "mounting a tmpfs is not permitted here";

#include "Support/ChildProcess.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace TestSupport {

// The exit status of a child that could not mount its disk.
constexpr int smallDiskUnavailable = 77;

// Mounts a tmpfs of the size on the directory; false when not permitted.
inline bool mountSmallDisk(const QString& directory, int kibibytes)
{
    const QByteArray options = "size=" + QByteArray::number(kibibytes) + "k";
    return ::mount("tmpfs", QFile::encodeName(directory).constData(), "tmpfs", 0, options.constData()) == 0;
}

// Fills the file system with a file at path until a write fails with ENOSPC;
// true when it did.
inline bool fillDisk(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const QByteArray block(1024, 'f');
    int error = 0;
    for (;;) {
        const ssize_t written = ::write(fd, block.constData(), size_t(block.size()));
        if (written < 0) {
            error = errno;
            break;
        }
    }
    // The last bytes of a block that did not fit.
    while (::write(fd, "f", 1) == 1) {
    }
    ::close(fd);
    return error == ENOSPC;
}

inline ChildResult runOnSmallDisk(const QString& childName, const QStringList& args)
{
    ChildProcess child(childName, args);
    child.setWrapper({QStringLiteral("unshare"), QStringLiteral("-rm"), QStringLiteral("--")});
    child.start();
    return child.wait(60000);
}

// Whether the child could not run on a small disk (no namespaces or mounts here).
inline bool smallDiskSkipped(const ChildResult& result)
{
    return result.exited && (result.exitCode == smallDiskUnavailable || result.err.contains("unshare:"));
}

} // namespace TestSupport
