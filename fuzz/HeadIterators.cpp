// Builds a version graph from the input, the way peers' versions could form
// one (edits, new first versions, deep chains, wide merges, parents that were
// never received), and walks it with both head iterators, as the content
// downloader does: heads, base versions, a resume file and the outcome of
// every version all come from the input.
//
// The input is two parts: a program that builds the graph and drives the
// walk, and raw bytes placed at the start of the resume file. Checked: no
// walk hands out a version twice or one outside the heads' histories, never
// a base or a listed version; a single head walked without failures hands
// out all of its history not listed; every head's future is finished once
// the iteration ends and the resume file is gone then; the plain iterator
// hands out each distinct head once, in order. Failures of the graph (a
// missing parent, histories without a common version) may only surface as
// the system's own exceptions.
#include "Pylvan/Download/HeadIterator.h"
#include "Pylvan/Download/UnifiedHeadIterator.h"
#include "Pylvan/Model/EntryModel.h"
#include "Wemba/Logging/Exception.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "tests/Pylvan/Project/MemoryVersionSource.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <algorithm>
#include <vector>

namespace {

using FuzzSupport::check;
using TestSupport::MemoryVersionSource;
using Result = HeadIteratorInterface::Result;

// Small enough that an input runs in milliseconds and the fuzzer explores;
// the tests walk the deep histories.
constexpr int maxVersions = 5000;
constexpr int maxChain = 1000;
constexpr int mergeWindow = 64;

class Program {
public:
    explicit Program(const QByteArray& bytes) : _bytes(bytes) {}
    quint8 byte() { return _at < _bytes.size() ? quint8(_bytes.at(_at++)) : 0; }
    int u16() { return byte() | (byte() << 8); }
    bool done() const { return _at >= _bytes.size(); }

private:
    QByteArray _bytes;
    int _at = 0;
};

QByteArray idOf(int index)
{
    return "v" + QByteArray::number(index);
}

struct Graph {
    std::shared_ptr<MemoryVersionSource> source = MemoryVersionSource::create();
    // Parents by index; -1 for a parent that was never received.
    std::vector<std::vector<int>> parents;
    std::vector<ProjectVersionPtr> versions;

    int size() const { return int(parents.size()); }

    void add(std::vector<int> parentIndexes, int missing = 0)
    {
        const int index = size();
        Set<QByteArray> parentIds;
        for (const int parent : parentIndexes)
            parentIds.insert(idOf(parent));
        for (int i = 0; i < missing; ++i) {
            parentIds.insert("missing" + QByteArray::number(index) + "-" + QByteArray::number(i));
            parentIndexes.push_back(-1);
        }
        parents.push_back(std::move(parentIndexes));
        versions.push_back(source->addIds(idOf(index), parentIds));
    }

    // A recent version: `back` steps from the newest, within reach.
    int recent(int back) const { return size() - 1 - back % std::min(size(), mergeWindow); }

    // Every version on the histories of the given ones, themselves included.
    std::vector<bool> below(const std::vector<int>& from) const
    {
        std::vector<bool> reached(size_t(size()), false);
        std::vector<int> work(from.begin(), from.end());
        while (!work.empty()) {
            const int at = work.back();
            work.pop_back();
            if (at < 0 || reached[size_t(at)])
                continue;
            reached[size_t(at)] = true;
            for (const int parent : parents[size_t(at)])
                work.push_back(parent);
        }
        return reached;
    }
};

Graph build(Program& program)
{
    Graph graph;
    graph.add({});
    const int operations = program.byte();
    for (int op = 0; op < operations && graph.size() < maxVersions; ++op) {
        const quint8 code = program.byte();
        switch (code % 8) {
        case 4:
            graph.add({});
            break;
        case 5: {
            // A merge of up to 16 recent versions, or 64 with the high bit.
            const int count = 2 + program.byte() % ((code & 0x80) ? 63 : 15);
            std::vector<int> parents;
            for (int i = 0; i < count; ++i) {
                const int parent = graph.recent(program.byte());
                if (std::find(parents.begin(), parents.end(), parent) == parents.end())
                    parents.push_back(parent);
            }
            graph.add(parents);
            break;
        }
        case 6:
            graph.add({graph.recent(program.byte())}, 1 + program.byte() % 2);
            break;
        case 7: {
            // Up to 1000 at a time, so that deep histories take several.
            const int length = std::min(program.u16() % (maxChain + 1), maxVersions - graph.size());
            for (int i = 0; i < length; ++i)
                graph.add({graph.size() - 1});
            break;
        }
        default:
            graph.add({graph.recent(program.byte())});
            break;
        }
    }
    return graph;
}

// The outcome of the version handed out last, from the program's bits.
class Outcomes {
public:
    explicit Outcomes(Program& program) : _program(program) {}
    Result next()
    {
        if (_bits == 0) {
            if (_program.done())
                return Result::Success;
            _byte = _program.byte();
            _bits = 8;
        }
        --_bits;
        // One in four fails.
        const bool failed = (_byte & 3) == 3;
        _byte = quint8(_byte >> 1);
        return failed ? Result::Failure : Result::Success;
    }
    bool anyFailure = false;

private:
    Program& _program;
    quint8 _byte = 0;
    int _bits = 0;
};

void walkUnified(const Graph& graph, Program& program, const QByteArray& resumeBytes)
{
    std::vector<int> heads;
    const int headCount = 1 + program.byte() % 4;
    for (int i = 0; i < headCount; ++i)
        heads.push_back(graph.size() - 1 - program.u16() % graph.size());
    Set<ProjectVersionPtr> bases;
    QSet<int> present;
    const int baseCount = program.byte() % 3;
    for (int i = 0; i < baseCount; ++i) {
        const int base = graph.size() - 1 - program.u16() % graph.size();
        bases.insert(graph.versions[size_t(base)]);
        present.insert(base);
    }
    QByteArray file = resumeBytes;
    if (!file.isEmpty())
        file += '\n';
    const int listedCount = program.byte() % 8;
    for (int i = 0; i < listedCount; ++i) {
        const int listed = graph.size() - 1 - program.u16() % graph.size();
        file += UnifiedHeadIterator::resumeLine(UnifiedHeadIterator::versionHash(*graph.versions[size_t(listed)]));
        present.insert(listed);
    }
    const QString path = QDir(FuzzFiles::freshDirectory(QStringLiteral("headIterators"))).filePath("historyDownload");
    FuzzFiles::writeFile(path, file);

    const std::vector<bool> reachable = graph.below(heads);
    QHash<QByteArray, int> indexOf;
    for (int i = 0; i < graph.size(); ++i)
        indexOf.insert(graph.versions[size_t(i)]->versionId(), i);

    std::vector<bool> handedOut(size_t(graph.size()), false);
    QList<QFuture<void>> futures;
    bool ended = false;
    bool failed = false;
    bool thrown = false;
    try {
        UnifiedHeadIterator iterator(bases, path);
        for (const int head : heads)
            futures.append(iterator.addHead(graph.versions[size_t(head)], {}));
        Outcomes outcomes(program);
        long long steps = 0;
        ProjectVersionPtr version = iterator.next(Result::First);
        while (version) {
            const int index = indexOf.value(version->versionId(), -1);
            check(index >= 0, "A version that is not in the graph");
            check(reachable[size_t(index)], "A version outside the heads' histories");
            check(!handedOut[size_t(index)], "A version handed out twice");
            check(!present.contains(index), "A base or listed version handed out");
            handedOut[size_t(index)] = true;
            check(++steps <= graph.size(), "More versions handed out than there are");
            const Result outcome = outcomes.next();
            failed = failed || outcome == Result::Failure;
            version = iterator.next(outcome);
        }
        ended = true;
        check(!iterator.isRunning(), "Still running after the end");
        check(iterator.peers().isEmpty(), "Peers after the end");
        for (const QFuture<void>& future : futures)
            check(future.isFinished(), "A head unfinished after the end");
        check(!QFile::exists(path), "The resume file outlived the iteration");
    } catch (const Exception&) {
        thrown = true;
    }
    // Dropped heads fail their futures.
    for (const QFuture<void>& future : futures)
        check(future.isFinished(), "A head unfinished after the iterator went");

    if (ended && !failed && !thrown && heads.size() == 1 && bases.isEmpty()) {
        for (int i = 0; i < graph.size(); ++i) {
            if (reachable[size_t(i)] && !present.contains(i))
                check(handedOut[size_t(i)], "A version of the history was never handed out");
        }
    }
}

void walkPlain(const Graph& graph, Program& program)
{
    HeadIterator iterator;
    QList<ProjectVersionPtr> distinct;
    QList<QFuture<void>> futures;
    const int headCount = 1 + program.byte() % 8;
    for (int i = 0; i < headCount; ++i) {
        const ProjectVersionPtr head = graph.versions[size_t(graph.size() - 1 - program.byte() % graph.size())];
        futures.append(iterator.addHead(head, {}));
        if (!distinct.contains(head))
            distinct.append(head);
    }
    Outcomes outcomes(program);
    QList<ProjectVersionPtr> handedOut;
    for (ProjectVersionPtr version = iterator.next(Result::First); version; version = iterator.next(outcomes.next())) {
        handedOut.append(version);
        check(handedOut.size() <= distinct.size(), "More heads handed out than added");
    }
    check(handedOut == distinct, "Heads not handed out once each in the order added");
    for (const QFuture<void>& future : futures)
        check(future.isFinished(), "A head unfinished after the end");
}

QByteArray program(std::initializer_list<int> bytes)
{
    QByteArray out;
    for (const int b : bytes)
        out.append(char(b));
    return out;
}

void writeSeeds(const QString& directory)
{
    // Forks and merges over shared history, two heads, one base, two listed
    // versions, a few failures.
    FuzzFiles::writeFile(QDir(directory).filePath("forks"),
                         FuzzFiles::join({program({12, 0, 0, 1, 0, 2, 1, 5, 2, 0, 3, 0, 1, 0, 5, 3, 0, 1, 2, 4, 0, 0,
                                                   1, 0, 2, 1, 0, 5, 2, 1, 4, 2, 0, 9, 0, 1, 5, 0, 2, 3, 0, 7, 0,
                                                   0xb3, 0x10, 3, 1, 2}),
                                          QByteArray("garbage\nAAAA\n")}));
    // A chain of 5000 versions with a single head.
    QByteArray chain = program({10});
    for (int i = 0; i < 5; ++i)
        chain += program({7, 0xe8, 0x03});
    FuzzFiles::writeFile(QDir(directory).filePath("chain"), chain + program({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // A wide merge and a missing parent.
    FuzzFiles::writeFile(QDir(directory).filePath("wide"),
                         program({10, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0x85, 40, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                  9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                                  30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 6, 3, 1, 2, 0, 0, 5, 0, 1, 0, 0}));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    EntryModel::initialize();
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = FuzzFiles::split(data, size, 2);
    Program program(parts.at(0));
    const Graph graph = build(program);
    walkUnified(graph, program, parts.size() > 1 ? parts.at(1) : QByteArray());
    walkPlain(graph, program);
    return 0;
}
