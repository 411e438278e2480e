// One version view shared by threads: eight readers on handles of their
// own while another thread keeps opening and closing handles in the same
// table. Every read must return the file's bytes at its offset.
#include "VersionFixture.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <atomic>
#include <thread>
#include <vector>

namespace MountableVersionConcurrencyTestLocal {

namespace {

using MountableVersionConcurrency = MountTesting::VersionFixture;

} // namespace

TEST_F(MountableVersionConcurrency, ReadersOnDistinctHandlesWhileHandlesComeAndGo)
{
    const std::unique_ptr<MountableVersion> version = view(_v3);
    constexpr int readers = 8;
    constexpr int readsPerReader = 40;
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};
    std::atomic<int> churned{0};

    std::thread churn([&] {
        while (!done.load()) {
            const Mountable::FileHandle handle = version->openFile("/docs/notes.txt", Mountable::ReadOnly);
            char byte = 0;
            if (version->read(handle, 0, 1, &byte) != 1 || byte != _notes.at(0))
                ++badReads;
            if (!version->close(handle))
                ++badReads;
            ++churned;
        }
    });

    std::vector<std::thread> threads;
    for (int reader = 0; reader < readers; ++reader) {
        threads.emplace_back([&, reader] {
            const Mountable::FileHandle handle =
                version->openFile(reader % 2 ? "/docs/deep/nested/big.bin" : "/ten.txt", Mountable::ReadOnly);
            const QByteArray& expected = reader % 2 ? _big : _tenChanged;
            QRandomGenerator random(quint32(reader + 1));
            QByteArray buffer(8192, '\0');
            for (int i = 0; i < readsPerReader; ++i) {
                const quint64 offset = random.bounded(quint32(expected.size()));
                const qint64 count = version->read(handle, offset, quint64(buffer.size()), buffer.data());
                const QByteArray want = expected.mid(int(offset), buffer.size());
                if (count != want.size() || buffer.left(int(count)) != want)
                    ++badReads;
            }
            if (!version->close(handle))
                ++badReads;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    done = true;
    churn.join();

    EXPECT_EQ(badReads.load(), 0);
    EXPECT_GT(churned.load(), 0);
    // The table is still whole: a fresh handle opens and closes.
    const Mountable::FileHandle fresh = version->openFile("/ten.txt", Mountable::ReadOnly);
    EXPECT_TRUE(version->close(fresh));
}

} // namespace MountableVersionConcurrencyTestLocal
