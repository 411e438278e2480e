#include "CrashWriters.h"

#include "Wemba/Serialization/Forest/ForestCrashWorkload.h"

#include "Wemba/Logging/Exception.h"
#include "Wemba/Serialization/Forest/ForestDb.h"

#include <QFileInfo>

#include <unistd.h>

namespace CrashWriters {

// Runs the steps of one run on the file until it is killed. Each commit that
// succeeded is reported on stdout with its step, every 64th step on stderr
// ("step <n>"), and so is each compaction that rewrote the file
// ("compacted").
int forest(const QStringList& args)
{
    using namespace ForestCrashWorkload;
    using DaraCrashTest::writeLine;
    const QString path = args.value(0);
    const std::uint64_t run = args.value(1).toULongLong();
    try {
        ForestDb db(path);
        Model model;
        for (std::uint64_t step = 0; step < maxSteps; ++step) {
            if (step % stepsPerMarker == 0)
                writeLine(STDERR_FILENO, "step " + QByteArray::number(qulonglong(step)));
            const Op op = opAt(run, step, model);
            bool done = true;
            switch (op.kind) {
            case Op::Put:
                done = db.put(op.key, op.value, true);
                break;
            case Op::Remove:
                done = db.remove(op.key);
                break;
            case Op::Commit:
            case Op::CommitAndCompact:
                done = db.commit();
                if (done)
                    writeLine(STDOUT_FILENO, QByteArray::number(qulonglong(step)));
                if (done && op.kind == Op::CommitAndCompact) {
                    const qint64 before = QFileInfo(path).size();
                    done = db.compact();
                    // Reported when the compaction rewrote the file.
                    if (done && QFileInfo(path).size() < before)
                        writeLine(STDERR_FILENO, "compacted");
                }
                break;
            }
            if (!done) {
                writeLine(STDERR_FILENO, "failed at step " + QByteArray::number(qulonglong(step)));
                return 3;
            }
            apply(op, model);
        }
        return 0;
    } catch (const Exception& e) {
        writeLine(STDERR_FILENO, "failed: " + e.message().toUtf8());
        return 2;
    }
}

// Opens a file of the first layout, which moves it to the current one in
// batches of the given value bytes, and reports "batch <n>" on stderr before
// the open (n = 0) and after each batch it committed, then "moved" on stdout
// when the open returned.
int forestMigrate(const QStringList& args)
{
    using DaraCrashTest::writeLine;
    ForestEngine::setMigrationBatchBytes(args.value(1).toULongLong());
    uint64_t batches = 0;
    ForestEngine::setMigrationObserver(
        [&batches](uint64_t) { writeLine(STDERR_FILENO, "batch " + QByteArray::number(qulonglong(++batches))); });
    writeLine(STDERR_FILENO, "batch 0");
    try {
        ForestDb db(args.value(0));
        writeLine(STDOUT_FILENO, "moved");
        return 0;
    } catch (const Exception& e) {
        writeLine(STDERR_FILENO, "failed: " + e.message().toUtf8());
        return 2;
    }
}

} // namespace CrashWriters
