// The head log on disk: heads recorded per second (updateHead, which checks
// the head's one signature, encrypts it and appends one line, synced to the
// disk before it returns) and the cold read of a device's latest head from a
// fresh log on a 1 KB and a 1 MB file (listing the directory, reading the
// tail backwards, decrypting, decoding and verifying). The anchors, in the
// same run, move the same bytes with plain POSIX calls: for an update the
// durable append it makes (open with O_APPEND, write of the line, fdatasync,
// close); for a cold read open, pread of the last 512-byte block, a search
// for the line's start, close. The log and the anchors write into the same
// directory (TMPDIR, or /tmp), so that both pay the same disk's syncs.
#include "Pylvan/Sync/FileHeadLog.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

const PrivateKey& deviceKey()
{
    static const PrivateKey key = PrivateKey::random();
    return key;
}

const SymmetricKey& logKey()
{
    static const SymmetricKey key = SymmetricKey::generateKey();
    return key;
}

// A head of one 64-byte version id signed at the given millisecond.
DeviceHead headAt(int millisecond)
{
    DeviceHead head;
    head.versionIds({QByteArray::number(millisecond).leftJustified(64, '.')});
    const QDateTime time = QDateTime(QDate(2026, 3, 14), QTime(9, 0), Qt::UTC).addMSecs(millisecond);
    const QByteArray data = ModelToBix::convert(head, true);
    head.signature(Signature(time, deviceKey().publicKey().encode(),
                             deviceKey().sign(Signature::digest(data, time)).toQByteArray(), {}));
    return head;
}

const std::vector<DeviceHead>& heads()
{
    static const std::vector<DeviceHead> made = [] {
        std::vector<DeviceHead> all;
        for (int i = 0; i < 4096; ++i)
            all.push_back(headAt(i));
        return all;
    }();
    return made;
}

void UpdateHead(benchmark::State& state)
{
    const std::vector<DeviceHead>& all = heads();
    QTemporaryDir temp;
    const QString dir = QDir(temp.path()).filePath("headlog");
    auto log = std::make_unique<FileHeadLog>(dir, logKey());
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == all.size()) {
            state.PauseTiming();
            QDir(dir).removeRecursively();
            log = std::make_unique<FileHeadLog>(dir, logKey());
            next = 0;
            state.ResumeTiming();
        }
        if (!log->updateHead(all[next++]))
            state.SkipWithError("not recorded");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(UpdateHead)->Unit(benchmark::kMicrosecond);

// The anchor: the same line bytes appended durably with open, write,
// fdatasync and close.
void UpdateHeadAnchorDurableAppend(benchmark::State& state)
{
    const QByteArray line = FileHeadLog::encodeLine(logKey(), heads().front()) + '\n';
    QTemporaryDir temp;
    const QByteArray path = QDir(temp.path()).filePath("log").toLocal8Bit();
    std::size_t written = 0;
    for (auto _ : state) {
        if (written == heads().size()) {
            state.PauseTiming();
            ::unlink(path.constData());
            written = 0;
            state.ResumeTiming();
        }
        const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (fd < 0 || ::write(fd, line.constData(), size_t(line.size())) != line.size() || ::fdatasync(fd) != 0)
            state.SkipWithError("write failed");
        ::close(fd);
        ++written;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(UpdateHeadAnchorDurableAppend)->Unit(benchmark::kMicrosecond);

// A log directory whose one file holds about the given number of bytes of
// lines, the newest last.
QString logOf(QTemporaryDir& temp, qint64 bytes)
{
    const QString dir = QDir(temp.path()).filePath("headlog");
    QDir().mkpath(dir);
    QFile file(QDir(dir).filePath(deviceKey().publicKey().encodeBase64()));
    file.open(QIODevice::WriteOnly);
    int next = 0;
    do {
        file.write(FileHeadLog::encodeLine(logKey(), heads()[std::size_t(next++) % heads().size()]) + '\n');
    } while (file.size() < bytes);
    return dir;
}

void ColdHead(benchmark::State& state)
{
    QTemporaryDir temp;
    const QString dir = logOf(temp, state.range(0));
    const PeerKey device = deviceKey().publicKey();
    for (auto _ : state) {
        FileHeadLog log(dir, logKey());
        if (log.head(device).isEmpty())
            state.SkipWithError("no head");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ColdHead)->Arg(1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);

// The anchor: the last line found in the last block with open, pread, close.
void ColdHeadAnchorPread(benchmark::State& state)
{
    QTemporaryDir temp;
    const QString dir = logOf(temp, state.range(0));
    const QByteArray path = QDir(dir).filePath(deviceKey().publicKey().encodeBase64()).toLocal8Bit();
    char block[FileHeadLog::blockBytes];
    for (auto _ : state) {
        const int fd = ::open(path.constData(), O_RDONLY);
        const off_t size = ::lseek(fd, 0, SEEK_END);
        const off_t start = size > off_t(sizeof block) ? size - off_t(sizeof block) : 0;
        const ssize_t read = ::pread(fd, block, size_t(size - start), start);
        ::close(fd);
        if (read <= 1)
            state.SkipWithError("read failed");
        const void* lineFeed = ::memrchr(block, '\n', size_t(read - 1));
        benchmark::DoNotOptimize(lineFeed);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ColdHeadAnchorPread)->Arg(1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);

} // namespace
