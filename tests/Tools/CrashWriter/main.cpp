// The crash writer: a small program that the kill tests of the stores start
// once per kill point and kill with SIGKILL while it writes. It links only the
// core library, so that under the sanitizers it starts in a fraction of the
// time a test binary takes, and runs the same writes as the tests replay.
//
//   crash_writer dara-files <directory> <run>
//   crash_writer dara-store <store directory> <first run> <run>
//   crash_writer forest <file> <run>
//   crash_writer forest-migrate <file> <batch bytes>
//
// Each reports its commits on standard output and its progress on standard
// error, one line at a time, as the tests that start it describe.
#include "CrashWriters.h"

#include <QString>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv)
{
    QStringList args;
    for (int i = 2; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const QString writer = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (writer == "dara-files" && args.size() == 2)
        return CrashWriters::daraFiles(args);
    if (writer == "dara-store" && args.size() == 3)
        return CrashWriters::daraStore(args);
    if (writer == "forest" && args.size() == 2)
        return CrashWriters::forest(args);
    if (writer == "forest-migrate" && args.size() == 2)
        return CrashWriters::forestMigrate(args);
    std::fprintf(stderr,
                 "usage: crash_writer dara-files <directory> <run>\n"
                 "       crash_writer dara-store <store directory> <first run> <run>\n"
                 "       crash_writer forest <file> <run>\n"
                 "       crash_writer forest-migrate <file> <batch bytes>\n");
    return 64;
}
