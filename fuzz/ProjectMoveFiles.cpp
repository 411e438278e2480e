// Reads the files a start reads before anything else: move files, link files
// and per-peer statistics files. The first byte picks the reader, the rest is
// the file.
//
// A move file that reads names two absolute paths without NUL, and writes
// back to the same pair. When both lie in the scratch project area, the move
// is carried out (it may fail with RuntimeException, nothing else); paths
// elsewhere are never acted on. A peer statistics file never throws.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes seeds made by the writers themselves to dir and exits.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/RecordingHub.h"
#include "Pylvan/ProjectDatabase/ProjectDirMover.h"
#include "Pylvan/Sync/PeerStats.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QDir>
#include <QThreadPool>

namespace {

// Names the project directory for seeds and inputs alike; with .mv or .ln appended it is also the
// path of the input's move or link file.
const QString projectName = QStringLiteral("Rk3sHx0aQyW2bqUdQm7KZg");

// Puts the kind byte in front of the file's content, since the target takes byte 0 modulo 3 as the
// choice of reader: 0 for move files, 1 for link files.
QString seedFile(const QString& directory, const QString& name, char kind, const QString& path)
{
    const QString target = QDir(directory).filePath(name);
    FuzzFiles::writeFile(target, QByteArray(1, kind) + FuzzFiles::readFile(path));
    return target;
}

// One scratch file serves three seeds in turn, so each seedFile call has to copy it out before the
// next writer replaces its content.
void writeSeeds(const QString& directory)
{
    const QString area = FuzzFiles::freshDirectory(QStringLiteral("seed"));
    const QString root = area + QStringLiteral("/projects");
    QDir().mkpath(root);
    const QString file = root + QStringLiteral("/p.mv");
    ProjectDirMover::writeMoveFile(file, root + QLatin1Char('/') + projectName, area + QStringLiteral("/out/") + projectName);
    seedFile(directory, QStringLiteral("move"), 0, file);
    // An absolute destination with ".." in it: root/../x/y cleans to area/x/y, which leaves root
    // but stays in the area.
    ProjectDirMover::writeMoveFile(file, root + QLatin1Char('/') + projectName, root + QStringLiteral("/../x/y"));
    seedFile(directory, QStringLiteral("move-up"), 0, file);
    ProjectDirMover::writeLinkFile(file, area + QStringLiteral("/out/") + projectName);
    seedFile(directory, QStringLiteral("link"), 1, file);
    FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("stats")),
                         QByteArray("\x02{\n    \"LastSeen\": \"Tue Nov 14 22:13:20 2023 GMT\",\n    \"Version\": 1\n}\n"));
}

// Cleaning comes before the comparison so that ".." cannot lead out: with area /t/area,
// /t/area/../x becomes /t/x and is refused. The added slash refuses the sibling /t/areas/x, and
// the area itself.
bool inside(const QString& path, const QString& area)
{
    return QDir::cleanPath(path).startsWith(area + QLatin1Char('/'));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    FuzzSupport::startHubWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Without a first byte there is no reader to pick, and size - 1 below would wrap around.
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), int(size - 1));
    const QString area = FuzzFiles::freshDirectory(QStringLiteral("area"));
    const QString root = area + QStringLiteral("/projects");
    const QString project = root + QLatin1Char('/') + projectName;
    // Rebuilt for each input because a move carried out by an earlier one may have taken the
    // project away. The nested file gives a move some content to carry.
    QDir().mkpath(project + QStringLiteral("/sub"));
    FuzzFiles::writeFile(project + QStringLiteral("/sub/file"), QByteArray("content"));

    switch (data[0] % 3) {
    case 0: {
        const QString moveFile = project + QStringLiteral(".mv");
        FuzzFiles::writeFile(moveFile, rest);
        const auto [source, destination] = ProjectDirMover::readMoveFile(moveFile);
        // A null source means the bytes did not read as a move file, which is an accepted outcome.
        if (source.isNull())
            break;
        FuzzSupport::check(QDir::isAbsolutePath(source) && QDir::isAbsolutePath(destination),
                           "A move file read back a relative path");
        FuzzSupport::check(!source.contains(QChar(0)) && !destination.contains(QChar(0)),
                           "A move file read back a NUL");
        // Written beside root, not in it, so the input's own move file is untouched when the move
        // is continued below.
        const QString copy = area + QStringLiteral("/copy.mv");
        FuzzSupport::check(ProjectDirMover::writeMoveFile(copy, source, destination).isEmpty(), "writeMoveFile failed");
        FuzzSupport::check(ProjectDirMover::readMoveFile(copy) == std::make_pair(source, destination),
                           "A move file did not read back");
        // The input chooses both paths, so this test has to stand before the move: one path
        // outside the area is enough to skip it.
        if (!inside(source, area) || !inside(destination, area))
            break;
        QString projectPath = project;
        try {
            // Any other exception type escapes the target and so ends the run as a finding.
            ProjectDirMover::continueProjectMove(QDir(root), projectPath);
        } catch (const RuntimeException&) {
        }
        break;
    }
    case 1: {
        const QString linkFile = project + QStringLiteral(".ln");
        FuzzFiles::writeFile(linkFile, rest);
        const QString path = ProjectDirMover::readLinkFile(linkFile);
        FuzzSupport::check(!path.contains(QChar(0)), "A link file read back a NUL");
        // An empty path means no link was read. Otherwise the path is written over the input's
        // file, which is no longer needed, and must read back the same.
        if (!path.isEmpty()) {
            FuzzSupport::check(ProjectDirMover::writeLinkFile(linkFile, path).isEmpty(), "writeLinkFile failed");
            FuzzSupport::check(ProjectDirMover::readLinkFile(linkFile) == path, "A link file did not read back");
        }
        break;
    }
    default: {
        // These statics last for the whole process and are declared in order of use: the map
        // refers to the pool, the hub to the key and the map.
        static const PrivateKey key = PrivateKey::random();
        static QThreadPool pool;
        static RPC::Protocol::Map map(pool);
        static FuzzSupport::RecordingHub hub(key, map);
        const PeerKey peer(key.publicKey());
        PeerStats stats(QDir(area), hub, nullptr);
        // The path comes from stats itself, so the input lies where lastSeen looks for this peer.
        FuzzFiles::writeFile(stats.fileName(peer), rest);
        // The result does not matter here; the call shows that arbitrary content does not throw.
        // The update then has to give a valid time even on top of a malformed file.
        stats.lastSeen(peer);
        stats.updateLastSeen(peer);
        FuzzSupport::check(!stats.lastSeen(peer).isNull(), "An updated peer reads as never seen");
        break;
    }
    }
    return 0;
}
