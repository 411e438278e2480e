/*
 * Turns a log of file system calls into the directory trees a power cut could leave, and hands
 * each new one to a checker. record() runs the workload with the recorder preloaded and leaves the
 * log in a scratch directory; check() reads that log, so it has to come second. Each record is
 * applied to an in-memory tree whose nodes hold both the live state and the state of the last
 * sync. After a record that can matter to a cut, the tree is fingerprinted, written to a temporary
 * directory if it is new, and checked together with the acknowledgements read so far.
 */
#include "Support/PowerCutReplay.h"

#include "Support/ChildProcess.h"
#include "Support/Preload.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>

#include <map>
#include <set>

#include <fcntl.h>
#include <unistd.h>

namespace {

// One file or directory of the model.
struct Node {
    bool directory = false;
    QByteArray data;   // as the process sees it
    QByteArray synced; // as of the last sync
    std::map<QString, int> entries;
    // Starts empty, so names in a directory that was never synced are absent from a strict tree.
    std::map<QString, int> syncedEntries;
};

// One parsed entry of the log. The op decides which fields are filled; the others keep their
// defaults. The length is the payload size for 'W' but the new file size for 'R'.
struct Record {
    char op = 0;
    unsigned long long ino = 0;
    long long offset = 0;
    long long length = 0;
    bool created = false;
    bool truncated = false;
    bool directory = false;
    QString path;
    QString path2;
    QByteArray bytes;
};

// Paths are written as hex, so a space or newline in a file name can't break the splitting into
// fields and lines.
QString fromHex(const QByteArray& hex)
{
    return QFile::decodeName(QByteArray::fromHex(hex));
}

QString recorderPath()
{
#ifdef POWERCUT_RECORDER
    return QStringLiteral(POWERCUT_RECORDER);
#else
    return QString();
#endif
}

// The replayed directory tree. Nodes refer to each other by index in _nodes and are never removed,
// so a file that lost its name can still be written and synced through its inode number, and an
// old synced entry still finds its node.
class Model {
public:
    // Index 0 is the root for the model's whole life; resolve(), describe() and write() start
    // there.
    Model() { _nodes.push_back(Node{true, {}, {}, {}, {}}); }

    // The node a path (relative to the root) names now, or -1.
    int resolve(const QStringList& parts, int upTo) const
    {
        // Walks the live entries through the first upTo parts. For a/b, an upTo of 0 gives the
        // root, 1 gives a and 2 gives b. A plain file has no entries, so a path leading through
        // one ends in -1.
        int node = 0;
        for (int i = 0; i < upTo; ++i) {
            const auto& entries = _nodes[node].entries;
            const auto found = entries.find(parts[i]);
            if (found == entries.end())
                return -1;
            node = found->second;
        }
        return node;
    }

    // Carries out one record on the live tree; the synced copies change on 'S' and 'Y' alone.
    // Returns an empty string when done or when the op is unknown, otherwise the reason the record
    // does not fit the tree.
    QString apply(const Record& r, const QString& root)
    {
        const auto split = [&](const QString& path) {
            // With the root /t/work, the path /t/work/a/b becomes the parts a and b. The root
            // itself gives no parts once the dot is removed.
            QStringList parts = QDir(root).relativeFilePath(path).split(QLatin1Char('/'), Qt::SkipEmptyParts);
            parts.removeAll(QStringLiteral("."));
            return parts;
        };
        const auto parentAndName = [&](const QString& path, int& parent, QString& name) {
            const QStringList parts = split(path);
            // The root has no parent to hold its name. Callers must test for -1 before they use
            // the name, which stays unset here.
            if (parts.isEmpty()) {
                parent = -1;
                return;
            }
            parent = resolve(parts, parts.size() - 1);
            name = parts.last();
        };
        switch (r.op) {
        case 'O': {
            const QStringList parts = split(r.path);
            // Opening the root ties its inode to node 0, so that a later sync of that inode saves
            // the root's entries.
            if (parts.isEmpty()) {
                _inodes[r.ino] = 0;
                return QString();
            }
            int node = resolve(parts, parts.size());
            // A created file gets a fresh node even if the name is known, so the old node keeps
            // its content for other names. A name the model does not know gets an empty node as
            // well.
            if (r.created || node < 0) {
                int parent;
                QString name;
                parentAndName(r.path, parent, name);
                if (parent < 0)
                    return QStringLiteral("open under an unknown directory: ") + r.path;
                _nodes.push_back(Node{r.directory, {}, {}, {}, {}});
                node = int(_nodes.size()) - 1;
                _nodes[parent].entries[name] = node;
            }
            // The file system may reuse an inode number once its file is gone. Overwriting the
            // mapping sends later records to the newest file with that number.
            _inodes[r.ino] = node;
            if (r.truncated)
                _nodes[node].data.clear();
            return QString();
        }
        // A file without a name: it has a node and an inode but no entry, so no tree shows it
        // until an 'L' record links it.
        case 'T':
            _nodes.push_back(Node{});
            _inodes[r.ino] = int(_nodes.size()) - 1;
            return QString();
        case 'W':
        case 'R':
        case 'S': {
            const auto found = _inodes.find(r.ino);
            if (found == _inodes.end())
                return QStringLiteral("a call on an unknown file");
            Node& node = _nodes[found->second];
            if (r.op == 'W') {
                // The file grows when the write passes its end and never shrinks. A write of 4
                // bytes at offset 8 into 10 bytes makes it 12 long and replaces bytes 8 to 11.
                if (node.data.size() < r.offset + r.length)
                    node.data.resize(int(r.offset + r.length));
                node.data.replace(int(r.offset), int(r.length), r.bytes);
            } else if (r.op == 'R') {
                // QByteArray::resize() leaves added bytes undefined, while a file extended by
                // truncation reads as zeros there. The old size marks where the filling starts.
                const int before = node.data.size();
                node.data.resize(int(r.length));
                if (node.data.size() > before)
                    std::fill(node.data.begin() + before, node.data.end(), '\0');
            } else {
                // Saves this node and nothing around it: syncing a file keeps its data, but in the
                // strict model its name survives only once the parent directory is synced too.
                node.synced = node.data;
                node.syncedEntries = node.entries;
            }
            return QString();
        }
        // A sync of everything, which also reaches nodes that have no name at present.
        case 'Y':
            for (Node& node : _nodes) {
                node.synced = node.data;
                node.syncedEntries = node.entries;
            }
            return QString();
        case 'N': {
            int from, to;
            QString fromName, toName;
            parentAndName(r.path, from, fromName);
            parentAndName(r.path2, to, toName);
            if (from < 0 || to < 0 || _nodes[from].entries.count(fromName) == 0)
                return QStringLiteral("rename of an unknown name: ") + r.path;
            // The old name is erased before the new one is set, so renaming a file to its own name
            // keeps it. A node that had the target name loses it. Both parents need a sync in the
            // strict model: if just the target directory is synced, the file shows under both
            // names.
            const int node = _nodes[from].entries[fromName];
            _nodes[from].entries.erase(fromName);
            _nodes[to].entries[toName] = node;
            return QString();
        }
        case 'L':
        case 'M': {
            int parent;
            QString name;
            parentAndName(r.path, parent, name);
            if (parent < 0)
                return QStringLiteral("a name under an unknown directory: ") + r.path;
            int node;
            const auto found = _inodes.find(r.ino);
            // A link to a known inode shares its node, so both names show the same data. A new
            // directory ignores any earlier mapping, as its inode number may have belonged to a
            // deleted file. A link to an unknown inode gets an empty file.
            if (r.op == 'L' && found != _inodes.end()) {
                node = found->second;
            } else {
                _nodes.push_back(Node{r.op == 'M', {}, {}, {}, {}});
                node = int(_nodes.size()) - 1;
                _inodes[r.ino] = node;
            }
            _nodes[parent].entries[name] = node;
            return QString();
        }
        case 'U': {
            int parent;
            QString name;
            parentAndName(r.path, parent, name);
            // A name made by a call the recorder does not follow (the socket
            // a local server binds, a fifo) is no file a cut can leave.
            if (parent >= 0)
                _nodes[parent].entries.erase(name);
            // The synced entries still hold the name, so a strict tree brings the file back until
            // the directory is synced.
            return QString();
        }
        default:
            return QString();
        }
    }

    // A description of the tree a cut leaves, used to skip trees already checked.
    QByteArray fingerprint(PowerCutReplay::Model model) const
    {
        QByteArray out;
        describe(0, model, out, 0);
        return out;
    }

    bool materialize(const QString& directory, PowerCutReplay::Model model) const
    {
        return write(0, directory, model, 0);
    }

private:
    // The one place where the two models differ. File data comes from the last sync in both.
    const std::map<QString, int>& entriesOf(int node, PowerCutReplay::Model model) const
    {
        return model == PowerCutReplay::Model::Strict ? _nodes[node].syncedEntries : _nodes[node].entries;
    }

    void describe(int node, PowerCutReplay::Model model, QByteArray& out, int depth) const
    {
        // Strict entries can date from different moments and so form a loop. If b is moved out of
        // a, and a then into b, with the root and b synced but not a, then a still lists b and b
        // lists a. The limit ends the recursion.
        if (depth > 64)
            return;
        for (const auto& [name, child] : entriesOf(node, model)) {
            // A file name can't contain a NUL, so it marks where the name ends; the braces keep
            // nested entries apart from those beside them.
            out += name.toUtf8() + '\0';
            if (_nodes[child].directory) {
                out += "{";
                describe(child, model, out, depth + 1);
                out += "}";
            } else {
                // Hash and size stand for the content, which keeps the fingerprint short for large
                // files.
                out += QByteArray::number(qHash(_nodes[child].synced)) + ':'
                       + QByteArray::number(_nodes[child].synced.size()) + ';';
            }
        }
    }

    // Writes the children of the node into a directory that must already exist, parents before
    // their contents. Returns false at the first failure or when the tree is too deep, and leaves
    // what was written so far.
    bool write(int node, const QString& directory, PowerCutReplay::Model model, int depth) const
    {
        if (depth > 64)
            return false;
        for (const auto& [name, child] : entriesOf(node, model)) {
            const QString path = QDir(directory).filePath(name);
            if (_nodes[child].directory) {
                if (!QDir().mkdir(path) || !write(child, path, model, depth + 1))
                    return false;
            } else {
                QFile file(path);
                const QByteArray& bytes = _nodes[child].synced;
                // Opening creates the file, so one that was never synced appears with a length of
                // zero.
                if (!file.open(QIODevice::WriteOnly) || (!bytes.isEmpty() && file.write(bytes) != bytes.size()))
                    return false;
            }
        }
        return true;
    }

    std::vector<Node> _nodes;
    std::map<unsigned long long, int> _inodes;
};

} // namespace

struct PowerCutReplay::Private {
    QTemporaryDir scratch;
    QString work;
    QString log;
    QString acks;
    PowerCutReplay::Model checkedModel = PowerCutReplay::Model::DataLost;
    int checkedCut = 0;
};

PowerCutReplay::PowerCutReplay() : _d(std::make_unique<Private>())
{
    // Recorded paths are made relative by comparing text, so the work directory needs its spelling
    // without symbolic links. The log and the acknowledgements lie beside it and thus stay out of
    // the replayed tree.
    _d->work = QFileInfo(_d->scratch.path()).canonicalFilePath() + QStringLiteral("/work");
    QDir().mkpath(_d->work);
    _d->log = _d->scratch.filePath(QStringLiteral("calls"));
    _d->acks = QFileInfo(_d->scratch.path()).canonicalFilePath() + QStringLiteral("/acks");
}

// Defined here because unique_ptr needs the complete Private to delete it.
PowerCutReplay::~PowerCutReplay() = default;

QString PowerCutReplay::workDirectory() const
{
    return _d->work;
}

// Keeps the value of the last tree once check() has returned, as checkedCut() does.
PowerCutReplay::Model PowerCutReplay::checkedModel() const
{
    return _d->checkedModel;
}

int PowerCutReplay::checkedCut() const
{
    return _d->checkedCut;
}

bool PowerCutReplay::available()
{
    return !recorderPath().isEmpty() && QFileInfo::exists(recorderPath());
}

QString PowerCutReplay::Result::summary() const
{
    // Failures that are not cuts count too: a missing recording gives "1 of 0 cuts failed". The
    // first eight are described, while the count covers them all.
    QString text = QStringLiteral("%1 of %2 cuts failed").arg(failures.size()).arg(cuts);
    int shown = 0;
    for (const Failure& failure : failures) {
        if (++shown > 8)
            break;
        text += QStringLiteral("\n  %1 after record %2: %3")
                    .arg(failure.model == Model::Strict ? QStringLiteral("strict") : QStringLiteral("data lost"))
                    .arg(failure.cut)
                    .arg(failure.reason);
    }
    return text;
}

QString PowerCutReplay::record(const QString& childName, int timeoutMs)
{
    if (!available())
        return QStringLiteral("the recorder library is not built");
    TestSupport::ChildProcess child(childName, {_d->work});
    // preloadList() puts a sanitizer runtime ahead of the recorder, as the child's loader
    // requires.
    child.setEnvironment(QStringLiteral("LD_PRELOAD"), TestSupport::preloadList(recorderPath()));
    child.setEnvironment(QStringLiteral("POWERCUT_ROOT"), _d->work);
    child.setEnvironment(QStringLiteral("POWERCUT_LOG"), _d->log);
    child.setEnvironment(QStringLiteral("POWERCUT_ACKS"), _d->acks);
    child.start();
    const TestSupport::ChildResult result = child.wait(timeoutMs);
    // A workload that crashed, timed out or returned an error has no recording worth replaying.
    // The end of its error output, up to 2000 bytes, goes into the reason.
    if (!result.exited || result.exitCode != 0)
        return QStringLiteral("the workload failed (exit %1, signal %2): %3")
            .arg(result.exitCode)
            .arg(result.signal)
            .arg(QString::fromLocal8Bit(result.err.right(2000)));
    if (!QFileInfo::exists(_d->log))
        return QStringLiteral("the workload left no recording");
    return QString();
}

void PowerCutReplay::acknowledge(const QByteArray& what)
{
    // Unset when the workload runs without record(), in which case acknowledging does nothing.
    const QByteArray path = qgetenv("POWERCUT_ACKS");
    if (path.isEmpty())
        return;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // Text and newline go out in one appending write. If that falls short the process aborts,
    // since a lost acknowledgement would leave a promise the checker never hears of.
    const QByteArray line = what + '\n';
    if (::write(fd, line.constData(), size_t(line.size())) != line.size())
        ::abort();
    ::close(fd);
}

PowerCutReplay::Result PowerCutReplay::check(const Checker& checker, bool fromFirstAcknowledgement)
{
    Result result;
    QFile file(_d->log);
    if (!file.open(QIODevice::ReadOnly)) {
        result.failures.push_back({Model::DataLost, 0, QStringLiteral("no recording")});
        return result;
    }
    const QByteArray bytes = file.readAll();
    ::Model model;
    QStringList acks;
    // One set for each model, indexed by the enum's value: 0 for DataLost, 1 for Strict.
    std::set<QByteArray> seen[2];
    int position = 0;
    int index = 0;
    while (position < bytes.size()) {
        const int end = bytes.indexOf('\n', position);
        // A last line without its newline was cut short and is ignored.
        if (end < 0)
            break;
        // value() yields an empty array for a missing field, so a short line gives zeros and empty
        // paths instead of an out-of-range access.
        const QList<QByteArray> fields = bytes.mid(position, end - position).split(' ');
        position = end + 1;
        Record r;
        r.op = fields.value(0).isEmpty() ? char(0) : fields.value(0).at(0);
        switch (r.op) {
        case 'O':
            r.ino = fields.value(1).toULongLong();
            r.created = fields.value(2) == "1";
            r.truncated = fields.value(3) == "1";
            r.directory = fields.value(4) == "1";
            r.path = fromHex(fields.value(5));
            break;
        case 'W':
            r.ino = fields.value(1).toULongLong();
            r.offset = fields.value(2).toLongLong();
            r.length = fields.value(3).toLongLong();
            // The payload follows its line as raw bytes and may contain newlines, so it is taken
            // by length. After "W 7 0 5" and its newline come 5 bytes, and the next record starts
            // right behind them.
            r.bytes = bytes.mid(position, int(r.length));
            position += int(r.length);
            break;
        case 'T':
        case 'S':
            r.ino = fields.value(1).toULongLong();
            break;
        case 'R':
            r.ino = fields.value(1).toULongLong();
            r.length = fields.value(2).toLongLong();
            break;
        case 'N':
            r.path = fromHex(fields.value(1));
            r.path2 = fromHex(fields.value(2));
            break;
        case 'L':
        case 'M':
            r.ino = fields.value(1).toULongLong();
            r.path = fromHex(fields.value(2));
            break;
        case 'U':
            r.path = fromHex(fields.value(1));
            break;
        case 'A':
            r.bytes = QByteArray::fromHex(fields.value(1));
            break;
        default:
            break;
        }
        // Counts every record from 1, acknowledgements included, so a failure's cut number is a
        // position in the log.
        ++index;
        if (r.op == 'A') {
            for (const QByteArray& line : r.bytes.split('\n'))
                if (!line.isEmpty())
                    acks.append(QString::fromUtf8(line));
            // Counts records, not lines; one record may carry several lines.
            ++result.acknowledged;
        } else {
            const QString error = model.apply(r, _d->work);
            // Once a record does not fit, later trees would mean nothing, so the replay ends with
            // the failures found so far.
            if (!error.isEmpty()) {
                result.failures.push_back({Model::DataLost, index, QStringLiteral("replay: ") + error});
                return result;
            }
        }
        // Writes and truncations change no tree a cut can leave.
        if (r.op == 'W' || r.op == 'R' || (fromFirstAcknowledgement && acks.isEmpty()))
            continue;
        for (const Model kind : {Model::DataLost, Model::Strict}) {
            // The acknowledgements belong to the key: an unchanged tree has to be checked again
            // when more has been promised about it.
            QByteArray fingerprint = model.fingerprint(kind) + '|' + acks.join('\n').toUtf8();
            if (!seen[int(kind)].insert(fingerprint).second)
                continue;
            ++result.cuts;
            // Each tree gets its own directory, deleted at the end of the pass, so a checker may
            // change it freely but must not keep its path.
            QTemporaryDir tree;
            const QString root = tree.filePath(QStringLiteral("work"));
            if (!QDir().mkdir(root) || !model.materialize(root, kind)) {
                result.failures.push_back({kind, index, QStringLiteral("could not rebuild the tree")});
                continue;
            }
            // Set before the call, because the checker may ask for them while it runs.
            _d->checkedModel = kind;
            _d->checkedCut = index;
            const QString reason = checker(root, acks);
            if (!reason.isEmpty())
                result.failures.push_back({kind, index, reason});
        }
    }
    return result;
}
