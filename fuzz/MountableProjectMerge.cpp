// Two writable views of one project, as two devices would edit it, driven by
// a script of directory creations, whole-file writes, removals, flushes and
// head exchanges (the queued updates run) on a small tree of their own per
// input. Each view writes and removes only its own files, in folders both
// may make. At the end both views flush and exchange heads until they rest:
// both must show the project's head tree, every file a view wrote and did
// not remove must be in it with its last bytes, and no removed file may
// come back.
#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Mount/MountableProject.h"
#include "Pylvan/Project/Project.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/Merkle/Reader.h"
#include "Wemba/Serialization/Merkle/Store.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/FuzzScript.h"
#include "fuzz/Support/MemoryProjectWorld.h"

#include <QCoreApplication>

#include <map>
#include <memory>

namespace {

using FuzzSupport::check;
using FuzzSupport::Script;

struct MergeWorld : FuzzSupport::MemoryProjectWorld<> {
    MergeWorld() : MemoryProjectWorld("mountableProjectMerge") {}
};

MergeWorld& mergeWorld()
{
    static MergeWorld* instance = new MergeWorld();
    return *instance;
}

// Only explicit flushes; updates retried quickly.
MountableProject::FlushTimings explicitFlushes()
{
    MountableProject::FlushTimings timings;
    timings.changeMs = 3600000;
    timings.closeMs = 3600000;
    timings.maxDelayMs = 3600000;
    timings.updateRetryMs = 1;
    return timings;
}

void exchangeHeads()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

bool atHead(MountableProject& view, const Project& project)
{
    const ProjectVersionPtr head = project.headVersion();
    const ProjectVersionPtr base = view.baseVersion();
    const EntryPtr root = view.entryFromPathInternal(QString());
    return head && base && *head == *base && root && *root == *head->root();
}

void runMerge(Script& script)
{
    MergeWorld& w = mergeWorld();
    static int runs = 0;
    const QString top = QStringLiteral("/r%1").arg(++runs);
    const QSharedPointer<Project> project = w.descriptor->project();
    check(bool(project), "the project is not loaded");

    MountableProject a(*w.descriptor, w.eventLog, false);
    MountableProject b(*w.descriptor, w.eventLog, false);
    a.setFlushTimings(explicitFlushes());
    b.setFlushTimings(explicitFlushes());
    MountableProject* views[2] = {&a, &b};
    const char* owners[2] = {"a", "b"};
    check(a.mkdir(top), "the run's folder cannot be made");
    check(a.flush(), "the first flush failed");
    exchangeHeads();

    // Path to bytes, of the files each view wrote and did not remove.
    std::map<QString, QByteArray> written;
    for (int steps = 0; !script.atEnd() && steps < 120; ++steps) {
        const unsigned op = script.byte();
        const int side = int(op / 8) % 2;
        MountableProject& view = *views[side];
        const QString folder = top + ((op / 16) % 3 == 0 ? QString() : QStringLiteral("/d%1").arg((op / 16) % 3));
        switch (op % 8) {
        case 0:
            (void)view.mkdir(folder);
            break;
        case 1:
        case 2: {
            const QString path = folder + QStringLiteral("/%1%2").arg(owners[side]).arg(script.byte() % 4);
            const QByteArray bytes = script.bytes(script.byte() % 64);
            const std::optional<Stat> parent = view.statEntry(folder);
            if (!parent || parent->type != Stat::Dir)
                break;
            try {
                view.writeFile(path, bytes);
            } catch (const RuntimeException&) {
                // An existing file: write it through a handle.
                const std::optional<Stat> existing = view.statEntry(path);
                check(existing && existing->type == Stat::File, "a file could not be made");
                const Mountable::FileHandle handle = view.openFile(path, Mountable::ReadWrite);
                check(view.truncate(handle, 0), "a truncate failed");
                check(view.write(handle, 0, quint64(bytes.size()), bytes.constData()) == bytes.size(),
                      "a short write");
                check(view.close(handle), "a close failed");
            }
            written[path] = bytes;
            break;
        }
        case 3: {
            const QString path = folder + QStringLiteral("/%1%2").arg(owners[side]).arg(script.byte() % 4);
            if (view.remove(path))
                written.erase(path);
            break;
        }
        case 4:
        case 5:
            (void)view.flush();
            break;
        default:
            exchangeHeads();
            break;
        }
    }

    bool rested = false;
    for (int round = 0; round < 20 && !rested; ++round) {
        check(a.flush(), "a final flush failed");
        check(b.flush(), "a final flush failed");
        exchangeHeads();
        rested = atHead(a, *project) && atHead(b, *project);
    }
    check(rested, "the views do not converge to the head");

    const std::shared_ptr<const Dir> head = project->headVersion()->root();
    for (const auto& [path, bytes] : written) {
        const auto file = std::dynamic_pointer_cast<const File>(head->entryFromPath(path));
        check(bool(file), "a written file is missing from the head");
        check(file->filesize() == quint64(bytes.size()), "a written file has another size");
        if (!bytes.isEmpty())
            check(project->store().content(true).merkle().reader().get(file->contentKey()) == bytes,
                  "a written file lost its bytes");
    }
    const std::shared_ptr<const Dir> mine = std::dynamic_pointer_cast<const Dir>(head->entryFromPath(top));
    check(bool(mine), "the run's folder is gone");
    int files = 0;
    const std::function<void(const Dir&, const QString&)> count = [&](const Dir& dir, const QString& at) {
        const QMap<QString, EntryPtr> entries = dir.entries();
        for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
            if (it.value()->isDir()) {
                count(static_cast<const Dir&>(*it.value()), at + "/" + it.key());
            } else {
                check(written.count(at + "/" + it.key()) == 1, "a removed file came back");
                ++files;
            }
        }
    };
    count(*mine, top);
    check(files == int(written.size()), "the head holds another number of files");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize([](const QString&) {});
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    (void)mergeWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Script script(data, size);
    runMerge(script);
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    return 0;
}
