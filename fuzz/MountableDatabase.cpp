// Drives the root of the mountable tree over a real project database with a
// script of top-level mkdir (which creates projects, a few per process) and
// renames, and of folder, file, write, remove and handle operations inside
// the mounts, on paths built from a small set of names, odd ones among them
// ("", "/", "//", "..", names with " (2)", the trash's name, a very long
// component). Nothing may crash; the root's names stay unique and every
// mounted project is listed under its name; every handle opened through the
// root closes once, and no open file stays behind.
#include "Pylvan/Mount/MountableDatabase.h"
#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/PylvanEventLog.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/RuntimeException.h"
#include "fuzz/Support/FixedKeys.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/FuzzScript.h"
#include "fuzz/Support/MemoryProjectWorld.h"

#include <QCoreApplication>
#include <QSet>

#include <memory>
#include <set>
#include <vector>

namespace {

using FuzzSupport::check;
using FuzzSupport::Script;

// At most this many projects made by mkdir in one process.
constexpr int rootFuzzProjectLimit = 6;

// Built once and shared by every input, so projects made by one input can still be there for the
// next. The members are initialised in declaration order: the pool goes to the map and the map to
// the hub, so these three must keep their order. The database is made in the constructor's body,
// when all it refers to exists.
struct RootWorld {
    RootWorld()
    {
        const QString root = FuzzFiles::freshDirectory(QStringLiteral("mountableDatabase"));
        settings.setValue(QStringLiteral("CreateProjectByMkdir"), true);
        database = std::make_unique<ProjectDatabase>(hub, eventLog, QDir(root), settings, statistics, realms, nullptr);
        bool loaded = false;
        // Connected before load() so that a signal sent during the call is not missed. The loop
        // below runs the event loop until the flag is set, which also lets a queued signal arrive.
        QObject::connect(database.get(), &ProjectDatabase::projectsLoaded, [&] { loaded = true; });
        database->load();
        while (!loaded)
            QCoreApplication::processEvents();
    }

    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    FuzzSupport::RecordingHub hub{FuzzSupport::worldDeviceKey(), map};
    Settings::FromMap settings{{}};
    StatisticsCollector statistics{settings, false};
    FuzzSupport::NoRealms realms;
    PylvanEventLog eventLog;
    std::unique_ptr<ProjectDatabase> database;
    // Counts the successful mkdirs of operation 0 over all inputs of the process, not per input.
    int projectsMade = 0;
};

RootWorld& rootWorld()
{
    // Never deleted, so no destructor runs at process exit. The first call must come after the
    // QCoreApplication is made, since the constructor processes events.
    static RootWorld* instance = new RootWorld();
    return *instance;
}

QString rootFuzzName(Script& script)
{
    static const std::vector<QString> names{"Notes", "Notes (2)", "Docs", "a", "b",
                                            MountableDatabase::trashName(), "files", "info"};
    return names[script.byte() % names.size()];
}

QString rootFuzzPath(Script& script)
{
    static const std::vector<QString> odd{"", "/", "//", "..", "/..", "/Notes//a", "Notes/a",
                                          "/" + QString(300, QLatin1Char('n')), "/Notes/../Docs"};
    // One byte chooses both the kind of path and its depth. 23 % 8 is 7, so 23 gives the odd path
    // at index 23 / 8 = 2, which is "//". 10 is no odd pick, and 10 % 3 = 1 gives one name below
    // the first. Each name takes a further byte.
    const unsigned pick = script.byte();
    if (pick % 8 == 7)
        return odd[(pick / 8) % odd.size()];
    QString path = "/" + rootFuzzName(script);
    const int depth = int(pick % 3);
    for (int i = 0; i < depth; ++i)
        path += "/" + rootFuzzName(script);
    return path;
}

void runRoot(Script& script)
{
    RootWorld& w = rootWorld();
    // The view is new for each input while the database stays, so an input's outcome can depend on
    // the inputs before it.
    MountableDatabase root(QStringLiteral("fuzz"), *w.database, w.realms, w.settings, w.eventLog);
    std::set<Mountable::FileHandle> open;

    for (int steps = 0; !script.atEnd() && steps < 200; ++steps) {
        const unsigned op = script.byte();
        switch (op % 10) {
        case 0: {
            const QString name = "/" + rootFuzzName(script);
            // Names already taken are left alone, so that a success here stands for a new entry
            // and counts against the limit.
            if (w.projectsMade >= rootFuzzProjectLimit || root.statEntry(name))
                break;
            if (root.mkdir(name))
                ++w.projectsMade;
            break;
        }
        // Both paths have a single component, so this aims at the mounts themselves; operation 5
        // also reaches entries inside them.
        case 1:
            (void)root.rename("/" + rootFuzzName(script), "/" + rootFuzzName(script));
            break;
        case 2:
            (void)root.mkdir(rootFuzzPath(script));
            break;
        case 3:
            (void)root.mkfile(rootFuzzPath(script), false);
            break;
        case 4:
            (void)root.remove(rootFuzzPath(script));
            break;
        case 5:
            (void)root.rename(rootFuzzPath(script), rootFuzzPath(script));
            break;
        case 6: {
            // The handle is chosen before the open and remembered only if the open succeeds, so
            // the set holds just the handles that still need a close.
            const Mountable::FileHandle handle = root.generateFileHandle();
            if (root.open(rootFuzzPath(script), handle, script.byte() % 2 ? Mountable::ReadWrite : Mountable::ReadOnly))
                open.insert(handle);
            break;
        }
        case 7: {
            if (open.empty())
                break;
            auto it = open.begin();
            std::advance(it, script.byte() % open.size());
            const QByteArray bytes = script.bytes(script.byte());
            // The handle may be read-only, so a refusal by exception is accepted. The read has a
            // try block of its own and runs even after a refused write.
            try {
                (void)root.write(*it, script.byte() * 16, quint64(bytes.size()), bytes.constData());
            } catch (const RuntimeException&) {
            }
            char buffer[64];
            try {
                (void)root.read(*it, 0, sizeof buffer, buffer);
            } catch (const RuntimeException&) {
            }
            break;
        }
        case 8: {
            if (open.empty())
                break;
            auto it = open.begin();
            std::advance(it, script.byte() % open.size());
            (void)root.close(*it);
            // The iterator is erased only after this second close, which still needs the handle's
            // value.
            check(!root.close(*it), "a handle closed twice");
            open.erase(it);
            break;
        }
        default:
            QCoreApplication::processEvents();
            break;
        }

        // These checks run after every step, so a broken rule shows up at the operation that
        // caused it. The listing is dereferenced right after its check, which therefore must not
        // return on failure.
        const std::optional<Mountable::Listing> listing = root.listEntries(QStringLiteral("/"));
        check(bool(listing), "the root does not list");
        QSet<QString> names;
        for (const Mountable::ListEntry& entry : *listing) {
            check(!names.contains(entry.first), "two mounts share a name");
            names.insert(entry.first);
        }
        check(names.contains(MountableDatabase::trashName()), "the trash is gone");
        for (ProjectDescriptor& descriptor : w.database->projectDescriptors()) {
            const QString name = root.projectMountName(descriptor.projectUuid());
            // An empty mount name means there is nothing to look for in the listing, so such a
            // project is skipped.
            if (!name.isEmpty())
                check(names.contains(name), "a mounted project is not listed");
        }
    }
    // Handles the script left open are closed here, so that whatever openFiles() still reports was
    // not released by its close.
    for (const Mountable::FileHandle handle : open)
        (void)root.close(handle);
    check(root.openFiles().isEmpty(), "an open file stayed behind");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize([](const QString&) {});
    // QCoreApplication keeps referring to argc and argv for its whole life, so they must be
    // static.
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
    (void)rootWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Script script(data, size);
    runRoot(script);
    // Lets work queued by this input run before the next one starts.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    return 0;
}
