// The writable project view used from several threads at once: each thread
// writes and reads its own file through its own handle while the main
// thread renames those files back and forth and makes and removes
// directories; every thread must read its own bytes, and every file must end
// with them at its final path.
#include "ProjectViewFixture.h"
#include "VersionFixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <thread>
#include <vector>

namespace MountableProjectConcurrencyTestLocal {

using MountTesting::patterned;

namespace {

using MountableProjectConcurrencyTest = MountTesting::ProjectViewFixture;

constexpr int writerThreads = 8;
constexpr int roundsPerThread = 60;

} // namespace

TEST_F(MountableProjectConcurrencyTest, ThreadsKeepTheirOwnBytesWhileTheMainThreadMovesTheirFiles)
{
    auto project = view();
    std::vector<Mountable::FileHandle> handles;
    for (int i = 0; i < writerThreads; ++i) {
        const QString path = QStringLiteral("/t%1").arg(i);
        ASSERT_TRUE(project->mkfile(path, false));
        handles.push_back(project->openFile(path, Mountable::ReadWrite));
    }

    std::atomic<int> running{writerThreads};
    std::vector<QByteArray> models(writerThreads);
    std::vector<QString> failures(writerThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < writerThreads; ++i) {
        threads.emplace_back([&, i] {
            QByteArray& model = models[size_t(i)];
            for (int round = 0; round < roundsPerThread && failures[size_t(i)].isEmpty(); ++round) {
                const QByteArray bytes = patterned(1000 + round * 37, quint32(i * 1000 + round));
                const int offset = (round * 7919) % 40000;
                if (project->write(handles[size_t(i)], quint64(offset), quint64(bytes.size()), bytes.constData())
                    != bytes.size()) {
                    failures[size_t(i)] = "short write";
                    break;
                }
                if (model.size() < offset)
                    model.append(QByteArray(offset - model.size(), '\0'));
                model.replace(offset, bytes.size(), bytes);
                if (round % 10 == 9) {
                    const int size = model.size() - 500;
                    project->truncate(handles[size_t(i)], quint64(size));
                    model.truncate(size);
                }
                QByteArray back(model.size(), '\0');
                const qint64 count = project->read(handles[size_t(i)], 0, quint64(back.size()), back.data());
                if (count != model.size() || back != model)
                    failures[size_t(i)] = QStringLiteral("read other bytes in round %1").arg(round);
            }
            --running;
        });
    }

    // The main thread moves the files of threads 0 to 3 and works on a
    // directory of its own, and runs the timers' queued calls.
    int moves = 0;
    while (running.load() > 0) {
        const int i = moves % 4;
        const bool away = (moves / 4) % 2 == 0;
        const QString plain = QStringLiteral("/t%1").arg(i);
        const QString moved = QStringLiteral("/moved-t%1").arg(i);
        const QString from = away ? plain : moved;
        const QString to = away ? moved : plain;
        EXPECT_TRUE(project->rename(from, to));
        EXPECT_TRUE(project->mkdir(QStringLiteral("/scratch/%1").arg(moves)));
        EXPECT_TRUE(project->remove("/scratch"));
        ++moves;
        QCoreApplication::processEvents();
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < writerThreads; ++i)
        EXPECT_EQ(failures[size_t(i)], QString()) << i;

    for (const Mountable::FileHandle handle : handles)
        ASSERT_TRUE(project->close(handle));
    for (int i = 0; i < writerThreads; ++i) {
        const QString plain = QStringLiteral("/t%1").arg(i);
        const QString path = project->statEntry(plain) ? plain : QStringLiteral("/moved-t%1").arg(i);
        EXPECT_EQ(project->readFile(path), models[size_t(i)]) << path.toStdString();
    }
    EXPECT_GT(moves, 0);
    drain();
}

} // namespace MountableProjectConcurrencyTestLocal
