#include "CrashWriters.h"

#include "Wemba/Serialization/Dara/DaraFilesWorkload.h"

#include "Wemba/Logging/RuntimeException.h"

#include <QDir>

#include <unistd.h>

namespace CrashWriters {

// Appends batches to the index and values file in the directory and commits
// after every third one, reporting each commit on stdout once it is complete:
// "<run> <last committed batch>", and the start of each batch on stderr:
// "batch <n>".
int daraFiles(const QStringList& args)
{
    const QString dir = args.value(0);
    const std::uint64_t run = args.value(1).toULongLong();
    try {
        Dara::Index index(QDir(dir).filePath("keys"));
        Dara::ValuesFile values(QDir(dir).filePath("values.0"));
        for (std::uint64_t batch = 0; batch < 5000; ++batch) {
            DaraCrashTest::writeLine(STDERR_FILENO, "batch " + QByteArray::number(qulonglong(batch)));
            DaraFilesWorkload::writeBatch(index, values, run, batch);
            if (batch % 3 == 2) {
                if (!values.flush() || !index.flush())
                    return 3;
                DaraCrashTest::writeLine(STDOUT_FILENO, QByteArray::number(qulonglong(run)) + ' '
                                                            + QByteArray::number(qulonglong(batch)));
            }
        }
    } catch (const RuntimeException& e) {
        DaraCrashTest::writeLine(STDERR_FILENO, "failed: " + e.message().toUtf8());
        return 2;
    }
    return 0;
}

} // namespace CrashWriters
