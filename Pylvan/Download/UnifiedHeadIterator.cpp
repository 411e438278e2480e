#include "Pylvan/Download/UnifiedHeadIterator.h"

#include "Pylvan/Project/LowestSingleCommonAncestor.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/DurableFile.h"
#include "Wemba/Util/Utilities.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <algorithm>
#include <atomic>
#include <unordered_set>

namespace {

using VersionPtr = QSharedPointer<ProjectVersion>;

// Base64url of a 32-byte digest, without padding.
constexpr int hashTextLength = 43;
constexpr int hashBytes = 32;

// A set's versions ordered by version id, so that a walk hands out a merged
// region in the same order on every run.
std::vector<VersionPtr> byId(const Set<VersionPtr>& versions)
{
    std::vector<VersionPtr> ordered(versions.begin(), versions.end());
    std::sort(ordered.begin(), ordered.end(),
              [](const VersionPtr& a, const VersionPtr& b) { return a->versionId() < b->versionId(); });
    return ordered;
}

bool isBase64UrlCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The hash of a resume-file line, or empty for a line of any other form.
QByteArray hashOfLine(const QByteArray& line)
{
    if (line.size() != hashTextLength || !std::all_of(line.begin(), line.end(), isBase64UrlCharacter))
        return {};
    const QByteArray hash = fromBase64Url(QString::fromLatin1(line));
    // Only the canonical text of 32 bytes: the unused low bits of the last
    // character are zero.
    if (hash.size() != hashBytes || toBase64Url(hash).toLatin1() != line)
        return {};
    return hash;
}

} // namespace

// ---------------------------------------------------------------------------
// The walk of one head

UnifiedHeadIterator::Head::Iterator::Iterator(const VersionPtr& head) : _next(head) {}

VersionPtr UnifiedHeadIterator::Head::Iterator::next()
{
    if (!_pending.empty()) {
        _current = _pending.front();
        _pending.pop_front();
        return _current;
    }
    if (!_next) {
        _current.reset();
        return {};
    }
    // Everything that can fail comes before the walk changes.
    const Set<VersionPtr> parents = _next->parents();
    VersionPtr after;
    std::vector<VersionPtr> region;
    if (parents.size() == 1) {
        after = *parents.begin();
    } else if (parents.size() > 1) {
        const LowestSingleCommonAncestor search(parents);
        after = search.ancestor();
        // A parent that is the ancestor itself (a merge with a version below
        // another parent) comes once, where the walk goes on from it.
        for (const VersionPtr& parent : byId(parents)) {
            if (parent != after)
                region.push_back(parent);
        }
        for (const VersionPtr& between : byId(search.descendants()))
            region.push_back(between);
    }
    _current = _next;
    _next = after;
    _pending.insert(_pending.end(), region.begin(), region.end());
    return _current;
}

// ---------------------------------------------------------------------------
// One head

UnifiedHeadIterator::Head::Head(const VersionPtr& head, const Set<PeerKey>& peers, const VersionPtr& stop)
    : _iterator(head)
    , _head(head)
    , _stop(stop)
    , _peers(peers)
{
}

VersionPtr UnifiedHeadIterator::Head::current() const
{
    return _state == Running ? _iterator.current() : VersionPtr();
}

VersionPtr UnifiedHeadIterator::Head::next()
{
    const VersionPtr version = _iterator.next();
    // A walk that runs out has handed out all there is below the head, also
    // when it never met its stop version: it ends there.
    if (!version || version == _stop) {
        finish(true);
        return {};
    }
    return version;
}

void UnifiedHeadIterator::Head::finish(bool success)
{
    if (_state != Running && _state != Dependant)
        throw RuntimeException("Can't finish when not in a Running or Dependant state.", {}, HERE);
    // The heads waiting for this one, and those waiting for them, end the
    // same way; a list instead of recursion.
    std::vector<Head*> ending{this};
    for (size_t i = 0; i < ending.size(); ++i) {
        Head& head = *ending[i];
        if (success) {
            head._state = Finished;
            head._promise.setResult();
        } else {
            head._state = Failed;
            head._promise.setException(RuntimeException("Head iteration failed.", {}, HERE));
        }
        for (Head* waiting : head._dependants) {
            if (waiting->_state != Dependant)
                throw RuntimeException("Head in dependency list but not in a Dependant state.", {}, HERE);
            ending.push_back(waiting);
        }
    }
}

void UnifiedHeadIterator::Head::setHandled(Head& other)
{
    if (_state != Running)
        throw RuntimeException("Can't set dependency in a non Running state.", {}, HERE);
    switch (other._state) {
    case Failed:
        finish(false);
        return;
    case Running:
    case Dependant:
        if (!_iterator.hasPending()) {
            _state = Dependant;
            other._dependants.push_back(this);
        }
        return;
    case Finished:
        if (!_iterator.hasPending())
            finish(true);
        return;
    }
    throw RuntimeException("Undefined iterator head state.", {}, HERE);
}

Set<PeerKey> UnifiedHeadIterator::Head::peers() const
{
    Set<PeerKey> peers;
    std::vector<const Head*> heads{this};
    std::unordered_set<const Head*> seen{this};
    for (size_t i = 0; i < heads.size(); ++i) {
        peers.unite(heads[i]->_peers);
        for (const Head* waiting : heads[i]->_dependants) {
            if (seen.insert(waiting).second)
                heads.push_back(waiting);
        }
    }
    return peers;
}

// ---------------------------------------------------------------------------
// The iterator

UnifiedHeadIterator::UnifiedHeadIterator(const Set<VersionPtr>& bases, std::optional<QString> file)
    : _file(std::move(file))
{
    if (bases.size() == 1) {
        _base = *bases.begin();
        markPresent(_base);
    } else if (bases.size() > 1) {
        const LowestSingleCommonAncestor search(bases);
        _base = search.ancestor();
        for (const VersionPtr& between : search.descendants())
            markPresent(between);
        for (const VersionPtr& base : bases)
            markPresent(base);
        markPresent(_base);
    }
    if (_file)
        readResumeFile();
}

UnifiedHeadIterator::UnifiedHeadIterator() : UnifiedHeadIterator(Set<VersionPtr>(), std::nullopt) {}

UnifiedHeadIterator::UnifiedHeadIterator(const QString& file) : UnifiedHeadIterator(Set<VersionPtr>(), file) {}

UnifiedHeadIterator::UnifiedHeadIterator(const Set<VersionPtr>& bases) : UnifiedHeadIterator(bases, std::nullopt) {}

UnifiedHeadIterator::UnifiedHeadIterator(const Set<VersionPtr>& bases, const QString& file)
    : UnifiedHeadIterator(bases, std::optional<QString>(file))
{
}

UnifiedHeadIterator::~UnifiedHeadIterator()
{
    QMutexLocker lock(&_mutex);
    const QString error = writeBatch();
    if (!error.isEmpty()) {
        const QString path = *_file;
        LOG_WARNING("Could not write the last versions to the resume file {path}: {error}", path, error);
    }
}

QByteArray UnifiedHeadIterator::versionHash(const ProjectVersion& version)
{
    return QCryptographicHash::hash(version.versionId(), QCryptographicHash::Keccak_256);
}

QByteArray UnifiedHeadIterator::resumeLine(const QByteArray& hash)
{
    return toBase64Url(hash).toLatin1() + '\n';
}

void UnifiedHeadIterator::markPresent(const VersionPtr& version)
{
    const QByteArray hash = versionHash(*version);
    if (!_visited.contains(hash))
        _visited.insert(hash, nullptr);
}

void UnifiedHeadIterator::readResumeFile()
{
    const QString path = *_file;
    QFile file(path);
    // A new file is made with its name synced into its directory.
    if (!QFileInfo::exists(path)) {
        QString error = DurableFile::create(path, QByteArray());
        // Made meanwhile by another is as good; its name is synced here too.
        if (!error.isEmpty() && QFileInfo::exists(path))
            error.clear();
        if (error.isEmpty())
            error = DurableFile::syncDirectory(QFileInfo(path).absolutePath());
        if (!error.isEmpty())
            throw RuntimeException("Failed to open or create UnifiedHeadIterator file at " + path, {{"error", error}}, HERE);
    }
    if (!file.open(QIODevice::ReadWrite))
        throw RuntimeException("Failed to open or create UnifiedHeadIterator file at " + path, {}, HERE);
    // Read in blocks and line by line, keeping at most one line's worth of a
    // line too long to be a hash.
    QByteArray line;
    bool overlong = false;
    qint64 offset = 0;
    qint64 endOfLastLine = 0;
    for (;;) {
        const QByteArray block = file.read(1 << 16);
        if (block.isEmpty())
            break;
        for (const char c : block) {
            ++offset;
            if (c != '\n') {
                if (line.size() <= hashTextLength)
                    line.append(c);
                else
                    overlong = true;
                continue;
            }
            endOfLastLine = offset;
            if (!overlong) {
                const QByteArray hash = hashOfLine(line);
                if (!hash.isEmpty() && !_visited.contains(hash))
                    _visited.insert(hash, nullptr);
            }
            line.clear();
            overlong = false;
        }
    }
    if (file.error() != QFileDevice::NoError)
        throw RuntimeException("Failed to open or create UnifiedHeadIterator file at " + path, {}, HERE);
    // A last line without its line feed is a write that was cut off: it is
    // not a hash, and lines appended after it must not run on from it.
    if (offset > endOfLastLine && !file.resize(endOfLastLine))
        LOG_WARNING("Could not cut the unfinished last line off the resume file {path}.", path);
}

namespace {

std::atomic<bool> writeEachResumeLine{false};

} // namespace

void UnifiedHeadIterator::setWriteEachLine(bool each)
{
    writeEachResumeLine = each;
}

void UnifiedHeadIterator::appendToResumeFile(const VersionPtr& version)
{
    if (INVARIANT_FAILED(!version))
        return;
    if (_batchLines == 0)
        _sinceWrite.start();
    _batch += resumeLine(versionHash(*version));
    ++_batchLines;
    if (!writeEachResumeLine && _batchLines < resumeBatchLines && _sinceWrite.elapsed() < resumeBatchMs)
        return;
    const QString error = writeBatch();
    if (!error.isEmpty())
        throw RuntimeException("Failed to write to UnifiedHeadIterator file.", {{"error", error}}, HERE);
}

QString UnifiedHeadIterator::writeBatch()
{
    if (_batchLines == 0 || !_file)
        return QString();
    // One write of whole lines; a cut leaves at most a torn last line,
    // which the next reader cuts away.
    const QString error = DurableFile::append(*_file, _batch);
    if (!error.isEmpty()) {
        // A part may have reached the file: the next batch starts on a line
        // of its own, so that it does not run on from a torn one.
        if (!_batch.startsWith('\n'))
            _batch.prepend('\n');
        _sinceWrite.start();
        return error;
    }
    _batch.clear();
    _batchLines = 0;
    return QString();
}

QFuture<void> UnifiedHeadIterator::addHead(const VersionPtr& head, Set<PeerKey> peers)
{
    if (!head)
        throw RuntimeException("Can't accept null", {}, HERE);
    QMutexLocker lock(&_mutex);

    // What can fail comes before anything changes.
    VersionPtr stop;
    Set<VersionPtr> presentBelow;
    if (_base == head) {
        stop = head;
    } else if (_base) {
        const LowestSingleCommonAncestor search(Set<VersionPtr>{_base, head});
        stop = search.ancestor();
        presentBelow = search.descendants(_base);
    }
    enum Relation { Unrelated, Same, NewBelow, ExistingBelow };
    std::vector<Relation> relations;
    relations.reserve(_heads.size());
    for (const std::unique_ptr<Head>& existing : _heads) {
        const VersionPtr other = existing->head();
        Relation relation = Unrelated;
        if (other == head) {
            relation = Same;
        } else {
            // Ancestry only decides which peers are offered; a graph that
            // cannot tell leaves the heads unrelated.
            try {
                if (head->isAncestorOf(other))
                    relation = NewBelow;
                else if (other->isAncestorOf(head))
                    relation = ExistingBelow;
            } catch (const Exception& e) {
                LOG_DEBUG("Could not tell how two heads are related.", e.message());
            }
        }
        relations.push_back(relation);
    }

    for (const VersionPtr& version : presentBelow)
        markPresent(version);
    for (size_t i = 0; i < _heads.size(); ++i) {
        Head& existing = *_heads[i];
        switch (relations[i]) {
        case Same:
            existing.addPeers(peers);
            peers.unite(existing.peers());
            break;
        case NewBelow:
            peers.unite(existing.peers());
            break;
        case ExistingBelow:
            existing.addPeers(peers);
            break;
        case Unrelated:
            break;
        }
    }
    _heads.push_back(std::make_unique<Head>(head, peers, stop));
    Head& added = *_heads.back();
    const auto handled = _visited.constFind(versionHash(*head));
    if (handled != _visited.constEnd() && handled.value())
        added.setHandled(*handled.value());
    return added.future();
}

VersionPtr UnifiedHeadIterator::next(Result result)
{
    QMutexLocker lock(&_mutex);
    if (_heads.empty())
        return {};
    if (!_running) {
        if (result != First)
            throw RuntimeException("The UnifiedHeadIterator should start off with 'Result::First'.", {}, HERE);
        _running = true;
    } else if (result == First) {
        throw RuntimeException("Unexpected 'Result::First'.", {}, HERE);
    } else if (result == Success) {
        if (_file)
            appendToResumeFile(_heads.front()->current());
    } else {
        _heads.front()->finish(false);
    }
    return nextVersion();
}

bool UnifiedHeadIterator::anyRunning() const
{
    return std::any_of(_heads.begin(), _heads.end(),
                       [](const std::unique_ptr<Head>& head) { return head->state() == Head::Running; });
}

VersionPtr UnifiedHeadIterator::nextVersion()
{
    // Every round hands out a version, moves one head's walk one version on,
    // or ends a head; walks are finite, so the rounds are too.
    for (;;) {
        if (!anyRunning()) {
            endIteration();
            return {};
        }
        if (_heads.size() > 1) {
            do {
                std::unique_ptr<Head> front = std::move(_heads.front());
                _heads.pop_front();
                _heads.push_back(std::move(front));
            } while (_heads.front()->state() != Head::Running);
        }
        Head& front = *_heads.front();
        const VersionPtr version = front.next();
        if (!version)
            continue;
        const QByteArray hash = versionHash(*version);
        const auto visited = _visited.constFind(hash);
        if (visited == _visited.constEnd()) {
            _visited.insert(hash, &front);
            return version;
        }
        if (visited.value())
            front.setHandled(*visited.value());
    }
}

void UnifiedHeadIterator::endIteration()
{
    _visited.clear();
    // Unfinished heads (only heads waiting for each other are left) fail
    // their futures as they go.
    _heads.clear();
    _running = false;
    _batch.clear();
    _batchLines = 0;
    if (_file && QFile::exists(*_file) && !QFile::remove(*_file))
        throw RuntimeException("Failed to remove iterator file at " + *_file, {}, HERE);
}

Set<PeerKey> UnifiedHeadIterator::peers() const
{
    QMutexLocker lock(&_mutex);
    if (!_running || _heads.empty())
        return {};
    return _heads.front()->peers();
}

bool UnifiedHeadIterator::isRunning() const
{
    QMutexLocker lock(&_mutex);
    return _running;
}
