// Two writable views of one project, as two devices would edit it, driven by
// a script of directory creations, whole-file writes, removals, flushes and
// head exchanges (the queued updates run) on a small tree of their own per
// input. Each view writes and removes only its own files, in folders both
// may make. At the end both views flush and exchange heads until they rest:
// both must show the project's head tree, every file a view wrote and did
// not remove must be in it, and every file in it must hold bytes once
// written at its path.
//
// Last bytes and removals are not promised: a merge version counts as a
// change of every path where its parents differ, so after criss-cross
// merges (each view merged the other's older versions) the merge of the
// heads may see an old file's merge version beside the owner's later
// removal or rewrite, and then an existing entry beats a deletion and the
// larger file wins. Every file either view wrote stays in reach, so no
// path may hold a file nobody wrote there, nor bytes never written there.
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

#include <functional>
#include <map>
#include <memory>
#include <set>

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
    // Path to every byte string ever written there.
    std::map<QString, std::set<QByteArray>> everWritten;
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
            everWritten[path].insert(bytes);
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
    }
    const std::shared_ptr<const Dir> mine = std::dynamic_pointer_cast<const Dir>(head->entryFromPath(top));
    check(bool(mine), "the run's folder is gone");
    const std::function<void(const Dir&, const QString&)> walk = [&](const Dir& dir, const QString& at) {
        const QMap<QString, EntryPtr> entries = dir.entries();
        for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
            const QString path = at + "/" + it.key();
            if (it.value()->isDir()) {
                walk(static_cast<const Dir&>(*it.value()), path);
                continue;
            }
            const auto versions = everWritten.find(path);
            check(versions != everWritten.end(), "the head holds a file nobody wrote");
            const auto& file = static_cast<const File&>(*it.value());
            const QByteArray bytes = file.filesize() == 0
                ? QByteArray()
                : project->store().content(true).merkle().reader().get(file.contentKey());
            check(quint64(bytes.size()) == file.filesize(), "a file's size is not its content's");
            check(versions->second.count(bytes) == 1, "a file holds bytes never written at its path");
        }
    };
    walk(*mine, top);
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
