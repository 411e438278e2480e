// Drives the writable project view with a script of opens, reads, writes,
// truncations, closes, mkdir, mkfile, renames, removes and copies on a small
// set of paths, odd ones among them ("", "/", "//", "..", a trailing "/", a
// very long name, a NUL character, a path without "/"), against a model of
// the open files' contents. Nothing may crash; every read through a handle
// must give the model's bytes; a file whose last writer closed must hold the
// model's bytes in the tree; writes beyond the largest file and reads above
// the largest length must be refused.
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
#include <QThreadPool>

#include <map>
#include <memory>
#include <vector>

namespace {

using FuzzSupport::check;
using FuzzSupport::Script;

// The bytes one open file should hold, shared by its handles; attached while
// the view keeps it at a path.
struct ModelFile {
    QByteArray bytes;
    // Equals the file's key in the map of open files while it is attached; a rename updates both.
    QString path;
    // Cleared by a removal, by a rename onto the path, or by the last close. The handles of a
    // detached file are still checked against its bytes, but its path and tree entry no longer
    // are.
    bool attached = true;
    // Set by a write of at least one byte or a truncate that changes the size, and cleared once
    // the tree was compared while readers remain.
    bool written = false;
    // Counts the open writing handles, which are also included in the count of handles.
    int writers = 0;
    int handles = 0;
};

struct World : FuzzSupport::MemoryProjectWorld<> {
    World() : MemoryProjectWorld("mountableProject") {}
};

World& world()
{
    // Kept for the whole process, so a path may already hold a file from an earlier input when a
    // new script starts.
    static World* instance = new World();
    return *instance;
}

QString pathFrom(Script& script)
{
    static const std::vector<QString> names{"a", "b", "c", "dir"};
    static const std::vector<QString> odd{"",
                                          "/",
                                          "//",
                                          "..",
                                          "/..",
                                          "/a/",
                                          "/a//b",
                                          "a",
                                          "/" + QString(300, QLatin1Char('n')),
                                          QStringLiteral("/a") + QChar(0) + QStringLiteral("b"),
                                          "/dir/../a"};
    // A single byte encodes the whole path. 47 % 8 is 7, so 47 gives the odd path at index 47 / 8
    // = 5, "/a/". 12 gives "a" from 12 % 4 = 0, a second component because 12 / 4 = 3 is odd, and
    // "b" from 12 / 8 = 1, so "/a/b".
    const unsigned pick = script.byte();
    if (pick % 8 == 7)
        return odd[(pick / 8) % odd.size()];
    QString path = "/" + names[pick % names.size()];
    if ((pick / 4) % 2 == 1)
        path += "/" + names[(pick / 8) % names.size()];
    return path;
}

// Makes spellings that differ only in trailing slashes compare equal: "/a/" becomes "/a" and "//"
// becomes "/". A lone "/" and the empty path stay as they are.
QString trimmed(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// Marks the attached model files at or below the path as detached.
void detachModel(std::map<QString, std::shared_ptr<ModelFile>>& open, const QString& path)
{
    // The added slash keeps siblings apart: "/a" matches "/a/b" but not "/ab".
    const QString below = trimmed(path) + "/";
    for (auto it = open.begin(); it != open.end();) {
        if (it->first == trimmed(path) || it->first.startsWith(below)) {
            it->second->attached = false;
            // Only the map's reference goes; the open handles share ownership of the model file
            // and keep it alive.
            it = open.erase(it);
        } else {
            ++it;
        }
    }
}

// After the last writer of a written file closed: the tree holds its bytes.
void checkInTree(MountableProject& view, const ModelFile& file)
{
    const std::shared_ptr<const File> inTree =
        std::dynamic_pointer_cast<const File>(view.entryFromPathInternal(file.path));
    if (!inTree)
        return;
    check(inTree->filesize() == quint64(file.bytes.size()), "the tree holds another size");
    // An empty file has no content key, so there is nothing to fetch from the store and the
    // comparison ends here.
    if (file.bytes.isEmpty()) {
        check(inTree->contentKey().isEmpty(), "an empty file with a content key");
        return;
    }
    check(inTree->contentKey().size() == 64, "the tree holds no real content key");
    const QSharedPointer<Project> project = view.project();
    // Fetches the bytes from the project's content store by key, not through a handle, so this
    // shows what the close left in the tree.
    const QByteArray stored = project->store().content(true).merkle().reader().get(inTree->contentKey());
    check(stored == file.bytes, "the tree's content differs from the model");
}

void run(Script& script)
{
    World& w = world();
    MountableProject view(*w.descriptor, w.eventLog, false);
    // Maps each open handle to its model file and to whether it was opened for writing. Handles on
    // one attached path share one model file, so a write through one is expected in reads through
    // the others.
    std::map<Mountable::FileHandle, std::pair<std::shared_ptr<ModelFile>, bool>> handles;
    // Holds only attached files, by path; detached ones are reachable through the handles alone.
    std::map<QString, std::shared_ptr<ModelFile>> open;
    const auto anyHandle = [&](unsigned pick) -> Mountable::FileHandle {
        // Now and then, and whenever nothing is open, gives a handle that was never opened, to
        // test the refusals. With three handles open, 31 gives such a handle because 31 % 16 is
        // 15, while 20 gives the third one, 20 % 3 = 2.
        if (handles.empty() || pick % 16 == 15)
            return view.generateFileHandle();
        auto it = handles.begin();
        std::advance(it, pick % handles.size());
        return it->first;
    };

    for (int steps = 0; !script.atEnd() && steps < 300; ++steps) {
        const unsigned op = script.byte();
        switch (op % 11) {
        // The model is not changed here, so the size check after the step also demands that making
        // a file leaves files already open at their size.
        case 0:
            (void)view.mkfile(pathFrom(script), false);
            break;
        case 1:
            (void)view.mkdir(pathFrom(script));
            break;
        case 2: {
            const QString path = pathFrom(script);
            if (view.remove(path))
                detachModel(open, path);
            break;
        }
        case 3: {
            const QString from = pathFrom(script);
            const QString to = pathFrom(script);
            // A rename onto itself must leave the model alone: going on would detach the very file
            // that keeps its path.
            if (!view.rename(from, to) || trimmed(from) == trimmed(to))
                break;
            // What was open at the target is replaced by the rename. This has to come before the
            // move, or the files just moved there would be detached instead.
            detachModel(open, to);
            std::vector<std::pair<QString, std::shared_ptr<ModelFile>>> moved;
            for (auto it = open.begin(); it != open.end();) {
                if (it->first == trimmed(from) || it->first.startsWith(trimmed(from) + "/")) {
                    // The part below the old path is kept: renaming "/a" to "/b" takes "/a/c" to
                    // "/b" plus "/c". Moved files are gathered first and inserted after the loop,
                    // so the loop cannot meet its own insertions.
                    moved.emplace_back(trimmed(to) + it->first.mid(trimmed(from).size()), it->second);
                    it = open.erase(it);
                } else {
                    ++it;
                }
            }
            for (auto& [path, file] : moved) {
                file->path = path;
                open[path] = file;
            }
            break;
        }
        case 4:
            (void)view.copy(pathFrom(script), pathFrom(script));
            break;
        case 5: {
            const QString path = pathFrom(script);
            const bool writing = script.byte() % 2 == 1;
            const Mountable::FileHandle handle = view.generateFileHandle();
            if (!view.open(path, handle, writing ? Mountable::ReadWrite : Mountable::ReadOnly))
                break;
            std::shared_ptr<ModelFile> file;
            const auto known = open.find(path);
            // A path already open shares the known model. Otherwise the model starts from what the
            // view reads now, because the file may be older than this script; later reads are held
            // to that first content.
            if (known != open.end()) {
                file = known->second;
            } else {
                file = std::make_shared<ModelFile>();
                file->path = path;
                const std::optional<Stat> stat = view.statEntry(path);
                check(bool(stat) && stat->type == Stat::File, "an opened path is no file");
                file->bytes = QByteArray(int(stat->size), '\0');
                check(view.read(handle, 0, stat->size, file->bytes.data()) == qint64(stat->size),
                      "a fresh handle reads less than the file's size");
                open[path] = file;
            }
            ++file->handles;
            if (writing)
                ++file->writers;
            handles[handle] = {file, writing};
            break;
        }
        case 6: {
            const Mountable::FileHandle handle = anyHandle(script.byte());
            const quint64 offset = script.word() % 70000;
            const QByteArray bytes = script.bytes(script.byte() * 16);
            // One byte value in 32 asks for one byte at the offset maximumFileSize, which would
            // end one past the largest file.
            const bool huge = script.byte() % 32 == 0;
            const auto found = handles.find(handle);
            try {
                const qint64 count = huge ? view.write(handle, MountableProject::maximumFileSize, 1, "x")
                                          : view.write(handle, offset, quint64(bytes.size()), bytes.constData());
                check(!huge, "a write beyond the largest file was taken");
                // The model is reached through this entry below, so the check must not return when
                // it fails.
                check(found != handles.end() && found->second.second, "a write without a writing handle");
                check(count == bytes.size(), "a short write");
                ModelFile& file = *found->second.first;
                // An empty write changes nothing, even at an offset beyond the end: the file
                // neither grows nor counts as written.
                if (bytes.isEmpty())
                    break;
                // A write beyond the end fills the gap with zeros. With 10 bytes held, 5 bytes at
                // offset 100 first add 90 zeros, and the replace then makes the size 105.
                if (quint64(file.bytes.size()) < offset)
                    file.bytes.append(QByteArray(int(offset) - file.bytes.size(), '\0'));
                file.bytes.replace(int(offset), bytes.size(), bytes);
                file.written = true;
            } catch (const RuntimeException&) {
                // A refusal is right only for a write past the limit, an unknown handle or a
                // handle opened for reading.
                check(huge || found == handles.end() || !found->second.second, "a write was refused");
            }
            break;
        }
        case 7: {
            const Mountable::FileHandle handle = anyHandle(script.byte());
            const quint64 size = script.word() % 70000;
            const auto found = handles.find(handle);
            try {
                const bool truncated = view.truncate(handle, size);
                // Truncate has three outcomes: an unknown handle gives false, a reading handle
                // throws, and a writing handle gives true.
                check(truncated == (found != handles.end()), "truncate answered wrongly");
                if (!truncated)
                    break;
                check(found->second.second, "a truncate without a writing handle");
                ModelFile& file = *found->second.first;
                if (quint64(file.bytes.size()) != size)
                    file.written = true;
                // Shrinking drops the tail for good: going from 10 bytes to 4 and back to 10
                // leaves six zeros at the end.
                if (quint64(file.bytes.size()) > size)
                    file.bytes.truncate(int(size));
                else
                    file.bytes.append(QByteArray(int(size) - file.bytes.size(), '\0'));
            } catch (const RuntimeException&) {
                check(found != handles.end() && !found->second.second, "a truncate was refused");
            }
            break;
        }
        case 8: {
            const Mountable::FileHandle handle = anyHandle(script.byte());
            const quint64 offset = script.word() % 72000;
            quint64 length = script.word() % 72000;
            const bool huge = script.byte() % 32 == 0;
            if (huge)
                length = MountableProject::maximumReadLength + 1;
            const auto found = handles.find(handle);
            // The oversized read gets a buffer of one byte only, so it relies on the view refusing
            // the length before it stores anything.
            QByteArray buffer(int(huge ? 1 : length), '\0');
            try {
                const qint64 count = view.read(handle, offset, length, buffer.data());
                check(!huge, "a read above the largest length was served");
                check(found != handles.end(), "a read without a handle");
                const QByteArray& bytes = found->second.first->bytes;
                // A read is cut at the end of the file: with 100 bytes, offset 90 and length 50
                // give 10 bytes, and offset 100 gives none, without an exception.
                const QByteArray expected = offset < quint64(bytes.size()) ? bytes.mid(int(offset), int(length))
                                                                            : QByteArray();
                check(count == expected.size(), "a read gave another count than the model");
                check(buffer.left(int(count)) == expected, "a read gave other bytes than the model");
            } catch (const RuntimeException&) {
                check(huge || found == handles.end(), "a read was refused");
            }
            break;
        }
        case 9: {
            const Mountable::FileHandle handle = anyHandle(script.byte());
            const auto found = handles.find(handle);
            check(view.close(handle) == (found != handles.end()), "close answered wrongly");
            if (found == handles.end())
                break;
            // Copied out first, because erasing the entry invalidates the iterator and drops its
            // reference to the model file.
            const std::shared_ptr<ModelFile> file = found->second.first;
            const bool writing = found->second.second;
            handles.erase(found);
            --file->handles;
            if (writing)
                --file->writers;
            // With the last handle gone the path leaves the model, so the next open reads its
            // starting content afresh.
            if (file->handles == 0 && file->attached) {
                open.erase(file->path);
                file->attached = false;
                if (file->written)
                    checkInTree(view, *file);
            } else if (writing && file->writers == 0 && file->attached && file->written) {
                // Readers remain, so the file stays in the model. Clearing the flag means their
                // closes compare the tree again only after a new change.
                checkInTree(view, *file);
                file->written = false;
            }
            break;
        }
        // The results are dropped; these calls only have to cope with the paths, and the check
        // below shows that open files keep their sizes.
        case 10: {
            (void)view.setModificationTime(pathFrom(script), quint64(script.word()) * 1000000);
            (void)view.statEntry(pathFrom(script));
            (void)view.listEntries(pathFrom(script));
            break;
        }
        }
        // Looks each attached file up by path after every step, so a size that differs, or a path
        // lost in a rename, is caught before any handle closes.
        for (const auto& [path, file] : open) {
            const std::optional<Stat> stat = view.statEntry(path);
            check(bool(stat) && stat->size == quint64(file->bytes.size()), "an open file's size differs");
        }
    }
    // Closes what the script left open while the view still exists; the tree is not compared for
    // these files.
    for (const auto& [handle, file] : handles)
        (void)view.close(handle);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize([](const QString&) {});
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    // Made before the world, and from static arguments, because the application object refers to
    // them as long as it lives.
    new QCoreApplication(argc, argv);
    (void)world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Script script(data, size);
    run(script);
    // Runs events that the input left queued, so they do not spill into the next one.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    return 0;
}
