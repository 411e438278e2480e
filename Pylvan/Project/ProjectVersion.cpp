/*
 * Reads one stored version of a project and answers questions about its details, history, time and
 * validity. The constructor decrypts the details when the store has the content key; the rest is
 * fetched on demand through a weak reference to the store, so a version does not keep its store
 * alive. The root tree, the generation and a lasting verdict are kept once worked out. isValid
 * settles the merges below first, then isValidPrivate compares the version with its parents.
 * Histories are walked with work sets or explicit stacks, as recursion could exhaust the thread's
 * stack.
 */
#include "Pylvan/Project/ProjectVersion.h"

#include "Pylvan/Model/Dir.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Project/LowestSingleCommonAncestor.h"
#include "Pylvan/Project/MergeMulti.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Utilities.h"

#include <QMetaType>
#include <QObject>

#include <algorithm>
#include <limits>

namespace {

// EntropyPool's numbers as a standard random number generator.
struct EntropyNumbers {
    using result_type = quint32;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<quint32>::max(); }
    result_type operator()() { return EntropyPool::randomNumber(); }
};

// The first 8 base64url characters of a version id.
QString tagOf(const ProjectVersion& version)
{
    return toBase64Url(version.versionId()).left(8);
}

} // namespace

// Throws when the store is gone, the details cannot be read or the id is empty. Without the
// content key _versionInfo stays unset, and name, description and rootKey give nullopt.
ProjectVersion::ProjectVersion(std::weak_ptr<ProjectVersionSource> store, const ProjectVersionObject& object,
                               const std::shared_ptr<const AccessControl>& accessControl)
    : _projectStore(std::move(store)), _projectVersionObject(object), _accessControl(accessControl)
{
    const std::shared_ptr<ProjectVersionSource> source = lockStore();
    if (!source)
        throw RuntimeException("Could not get pointer back to Project", {}, HERE);
    const std::optional<SymmetricKey> contentKey = source->contentKey();
    if (contentKey) {
        const QByteArray blob = source->metadataValue(_projectVersionObject.infoHash());
        if (blob.isEmpty())
            throw RuntimeException("Could not load project details", {}, HERE);
        const ProjectVersionInfo info = ProjectStore::decryptVersionInfo(*contentKey, blob);
        // decryptVersionInfo gives an empty record for bytes of another type; testing for it first
        // tells that case apart from a real record with bad fields.
        if (info == ProjectVersionInfo())
            throw RuntimeException("Could not load project details from empty PV Info", {}, HERE);
        if (!info.isValid())
            throw RuntimeException("Could not load project details from invalid PV Info", {}, HERE);
        _versionInfo = info;
    }
    qRegisterMetaType<ProjectVersionPtr>("ProjectVersionPtr");
    qRegisterMetaType<List<ProjectVersionPtr>>("List<ProjectVersionPtr>");
    if (_projectVersionObject.id().isEmpty())
        throw RuntimeException("Empty version ID.", {}, HERE);
}

std::optional<QString> ProjectVersion::name() const
{
    if (!_versionInfo)
        return std::nullopt;
    return _versionInfo->name();
}

std::optional<QString> ProjectVersion::description() const
{
    if (!_versionInfo)
        return std::nullopt;
    return _versionInfo->description();
}

std::optional<QByteArray> ProjectVersion::rootKey() const
{
    if (!_versionInfo)
        return std::nullopt;
    return _versionInfo->rootKey();
}

// A missing store gives an empty uuid and a log entry here, where isDecryptable and root throw.
QByteArray ProjectVersion::projectUuid() const
{
    const std::shared_ptr<ProjectVersionSource> store = lockStore();
    if (!store) {
        LOG_ERROR("Could not get pointer back to ProjectStore.");
        return QByteArray();
    }
    return store->uuid();
}

bool ProjectVersion::isDecryptable() const
{
    const std::shared_ptr<ProjectVersionSource> store = lockStore();
    if (!store)
        throw RuntimeException("Could not get pointer back to Project.", {}, HERE);
    return store->contentKey().has_value();
}

// Loads the tree on the first call and hands out the same object afterwards. The store and its
// content key are checked first, so even a loaded root is refused once either is gone. The lock is
// held while loading, so threads calling together load it once; a failed load leaves _root empty
// and the next call tries again.
std::shared_ptr<const Dir> ProjectVersion::root() const
{
    const std::shared_ptr<ProjectVersionSource> store = lockStore();
    if (!store)
        throw RuntimeException("Could not get pointer back to ProjectStore", {}, HERE);
    if (!store->contentKey())
        throw RuntimeException("Unable to decrypt project", {}, HERE);
    QMutexLocker locker(&_rootMutex);
    if (!_root) {
        const std::optional<QByteArray> key = rootKey();
        if (!key || key->isEmpty())
            throw RuntimeException("Root key is empty", {}, HERE);
        // A copy of its own, so that no other holder of the loaded tree can
        // reach into the version's root.
        _root = store->loadDirEntry(*key)->copyDir();
    }
    return _root;
}

QList<std::shared_ptr<const File>> ProjectVersion::markedOfflineFiles() const
{
    const std::shared_ptr<ProjectVersionSource> store = lockStore();
    if (!store)
        throw RuntimeException("Could not get pointer back to Project.", {}, HERE);
    return store->markedOfflineFiles(*this);
}

bool ProjectVersion::hasFileInLocalStorage(const File& file) const
{
    const std::shared_ptr<ProjectVersionSource> store = lockStore();
    return store && store->hasFileInLocalStorage(file);
}

// The store throws for an id it cannot load, so the set is either complete or not given at all. A
// first version has no parent ids and gets an empty set.
Set<ProjectVersionPtr> ProjectVersion::parents() const
{
    const std::shared_ptr<ProjectVersionSource> store = lockStore();
    if (!store)
        throw RuntimeException("Could not get pointer back to ProjectStore.", {}, HERE);
    const Set<QByteArray> ids = parentIds();
    Set<ProjectVersionPtr> result;
    result.reserve(ids.size());
    for (const QByteArray& id : ids)
        result.insert(store->getVersionById(id));
    // The set joins equal pointers: two ids leading to one object would give 1 parent for 2 ids,
    // and callers that tell a merge by parentIds().size() would work on too few.
    if (result.size() < ids.size())
        throw RuntimeException(QObject::tr("Parent count doesn't match."), {}, HERE);
    return result;
}

// Walks up from the parents, so this version itself is not in the result. A version reached by two
// paths is expanded once: for a merge of A and B, both children of R, the result is A, B and R.
// One version that cannot be loaded makes the whole call throw.
Set<ProjectVersionPtr> ProjectVersion::ancestors() const
{
    Set<ProjectVersionPtr> result;
    Set<ProjectVersionPtr> work = parents();
    EntropyNumbers random;
    while (!work.isEmpty()) {
        // The order only changes which version loads first, never the result.
        const ProjectVersionPtr version = work.randomElement(random);
        work.remove(version);
        if (result.contains(version))
            continue;
        result.insert(version);
        for (const ProjectVersionPtr& parent : version->parents()) {
            if (!result.contains(parent))
                work.insert(parent);
        }
    }
    return result;
}

// A given version is in the result only when it is an ancestor of another given one: for A, a
// child of R, and B, a child of A, the result is R and A.
Set<ProjectVersionPtr> ProjectVersion::ancestors(const Set<ProjectVersionPtr>& versions)
{
    Set<ProjectVersionPtr> work;
    for (const ProjectVersionPtr& version : versions)
        work.unite(version->parents());
    Set<ProjectVersionPtr> result;
    while (!work.isEmpty()) {
        const ProjectVersionPtr version = work.takeSomeElement();
        if (result.contains(version))
            continue;
        result.insert(version);
        for (const ProjectVersionPtr& parent : version->parents()) {
            if (!result.contains(parent))
                work.insert(parent);
        }
    }
    return result;
}

bool ProjectVersion::isAncestorOf(const ProjectVersionPtr& other) const
{
    if (other->versionId() == versionId())
        return false;
    const std::shared_ptr<ProjectVersionSource> store = lockStore();
    if (!store) {
        LOG_ERROR("Unable to lock a reference to ProjectStore.");
        return false;
    }
    // The search takes shared pointers, so the store is asked for the object of this version's id.
    // Comparing it with the search results relies on the store giving one object per id.
    const ProjectVersionPtr self = store->getVersionById(versionId());
    Set<ProjectVersionPtr> pair;
    pair.insert(self);
    pair.insert(other);
    const LowestSingleCommonAncestor search(pair);
    if (search.ancestor() == self)
        return true;
    return search.descendants(other).contains(self);
}

ProjectVersionPtr ProjectVersion::lowestSingleCommonAncestor(const Set<ProjectVersionPtr>& versions)
{
    return LowestSingleCommonAncestor(versions).ancestor();
}

// One more than the highest generation among the parents, kept in _generation, where 0 means not
// yet known. A version without parents gets 1, its child 2, and a merge of parents with 2 and 5
// gets 6. Threads may work it out at the same time without a lock, as they arrive at the same
// number.
quint64 ProjectVersion::generation() const
{
    const quint64 known = _generation.load(std::memory_order_acquire);
    if (known != 0)
        return known;
    // Post-order over the versions below whose generation is not known yet.
    // The objects of a store live as long as the store, which each frame's
    // parent list keeps for the length of the walk.
    struct Frame {
        const ProjectVersion* version;
        QList<ProjectVersionPtr> parents;
        int next = 0;
        quint64 highest = 0;
    };
    std::vector<Frame> stack;
    // The versions now on the stack. Meeting one of them again as a parent means a cycle, in which
    // the walk would never end.
    QSet<const ProjectVersion*> open;
    stack.push_back({this, parents().values()});
    open.insert(this);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next < frame.parents.size()) {
            const ProjectVersion* parent = frame.parents.at(frame.next).data();
            const quint64 below = parent->_generation.load(std::memory_order_acquire);
            if (below != 0) {
                frame.highest = std::max(frame.highest, below);
                ++frame.next;
                continue;
            }
            if (open.contains(parent))
                throw RuntimeException("Version history has a cycle.", {}, HERE);
            // Loaded before the push, since push_back may move the frames and frame must not be
            // used after it. next is not advanced: the loop comes back to this parent and then
            // finds its generation.
            QList<ProjectVersionPtr> grandparents = parent->parents().values();
            open.insert(parent);
            stack.push_back({parent, std::move(grandparents)});
            continue;
        }
        frame.version->_generation.store(frame.highest + 1, std::memory_order_release);
        open.remove(frame.version);
        stack.pop_back();
    }
    return _generation.load(std::memory_order_acquire);
}

// Gives a null time (logged) when the record's time is invalid, cannot be read or lies before
// 2015.
QDateTime ProjectVersion::signingTime() const
{
    try {
        const QDateTime timestamp = _projectVersionObject.timestamp();
        if (timestamp.isValid() && timestamp.date().year() > 2014)
            return timestamp;
        LOG_ERROR("Can't get the project version time stamp.", timestamp);
    } catch (const RuntimeException& e) {
        LOG_ERROR("Can't get the project version time stamp.", e.message());
    }
    return QDateTime();
}

// For a merge the time comes from the parents, not from its own signature: with parents at
// 10:00:00.000 and 10:00:05.000 it is 10:00:05.001, and a merge of that one with an older version
// is at 10:00:05.002. Null when this version's parents cannot be loaded.
QDateTime ProjectVersion::timestamp() const
{
    if (parentIds().size() <= 1)
        return signingTime();
    // A merge is 1 ms after its latest parent. The merges below are worked
    // out once each, bottom-up, with a stack of our own: histories of merges
    // of merges are long, and a parent reached twice is not asked twice.
    struct Frame {
        const ProjectVersion* version;
        QList<ProjectVersionPtr> parents;
    };
    QHash<const ProjectVersion*, QDateTime> times;
    std::vector<Frame> stack;
    try {
        stack.push_back({this, parents().values()});
    } catch (const RuntimeException& e) {
        LOG_ERROR("Can't get the project version time stamp.", e.message());
        return QDateTime();
    }
    while (!stack.empty()) {
        const Frame& frame = stack.back();
        ProjectVersionPtr pending;
        for (const ProjectVersionPtr& parent : frame.parents) {
            if (times.contains(parent.data()))
                continue;
            if (parent->parentIds().size() <= 1) {
                times.insert(parent.data(), parent->signingTime());
                continue;
            }
            pending = parent;
            break;
        }
        if (pending) {
            try {
                stack.push_back({pending.data(), pending->parents().values()});
            } catch (const RuntimeException& e) {
                LOG_ERROR("Can't get the project version time stamp.", e.message());
                // The null time marks this parent as done; without an entry the loop would pick it
                // as pending again and never end.
                times.insert(pending.data(), QDateTime());
            }
            continue;
        }
        // first() needs a non-empty list: frames are pushed only for versions with two or more
        // parents, and parents() throws when it cannot give them all.
        QDateTime latest = times.value(frame.parents.first().data());
        for (const ProjectVersionPtr& parent : frame.parents) {
            const QDateTime time = times.value(parent.data());
            if (latest < time)
                latest = time;
        }
        const ProjectVersion* done = frame.version;
        stack.pop_back();
        times.insert(done, latest.addMSecs(1));
    }
    return times.value(this);
}

ProjectVersion::ValidationState ProjectVersion::validationState() const
{
    QMutexLocker locker(&_validationMutex);
    return _validationState;
}

// Settles the unchecked merges below, oldest first, so that the rebuild of a merge finds their
// verdicts already kept and does not recurse down a long history. Gives no verdict itself; the
// results stay in each version's _validationState.
void ProjectVersion::validateMergeAncestors() const
{
    // Only a rebuild (a merge version, with the content key) checks other
    // versions, and among those only merge versions check further.
    if (parentIds().size() < 2)
        return;
    const std::shared_ptr<ProjectVersionSource> store = lockStore();
    if (!store || !store->contentKey())
        return;
    // Post-order over the unchecked merge versions below, on a stack of our own.
    struct Frame {
        ProjectVersionPtr version;
        QList<ProjectVersionPtr> parents;
    };
    std::vector<Frame> stack;
    QSet<const ProjectVersion*> seen;
    std::vector<ProjectVersionPtr> order;
    // The walk goes only from merge to merge: it stops at a parent that has fewer than two parents
    // itself or already has a verdict.
    const auto mergeParents = [](const ProjectVersion& version) {
        QList<ProjectVersionPtr> result;
        try {
            for (const ProjectVersionPtr& parent : version.parents()) {
                if (parent->parentIds().size() >= 2 && parent->validationState() == Unvalidated)
                    result.append(parent);
            }
        } catch (const RuntimeException&) {
            // The check of the version itself will say why.
        }
        return result;
    };
    // The null pointer stands for this version, which isValid checks itself afterwards, and keeps
    // it out of order.
    stack.push_back({ProjectVersionPtr(), mergeParents(*this)});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (!frame.parents.isEmpty()) {
            const ProjectVersionPtr next = frame.parents.takeFirst();
            if (seen.contains(next.data()))
                continue;
            seen.insert(next.data());
            QList<ProjectVersionPtr> below = mergeParents(*next);
            stack.push_back({next, below});
            continue;
        }
        // A frame ends after the frames pushed above it, so older merges come first: called on M3,
        // a merge over M2, itself over M1, order is M1, M2.
        if (frame.version)
            order.push_back(frame.version);
        stack.pop_back();
    }
    for (const ProjectVersionPtr& version : order)
        version->isValid();
}

// The merges below are checked before this version's lock is taken. The lock is then held for the
// whole check, so a second thread waits and reads the kept verdict instead of repeating the work.
bool ProjectVersion::isValid() const
{
    validateMergeAncestors();
    QMutexLocker locker(&_validationMutex);
    switch (_validationState) {
    case Valid:
        return true;
    case Invalid:
        return false;
    case Unvalidated:
        break;
    default:
        LOG_BUG("Corrupt validation state for version {toBase64Url(versionId()).left(8)}",
                toBase64Url(versionId()).left(8));
        break;
    }
    bool transient = false;
    const bool valid = isValidPrivate(transient);
    // A failure that lies outside the version (its store gone, a parent not
    // yet here) is not kept: the next call checks again.
    _validationState = valid ? Valid : transient ? Unvalidated : Invalid;
    return valid;
}

// Checks the version by itself, then against its parents. Without the content key the tree, the
// details, the author's permissions and the merge rebuild are skipped. transient is set only for a
// missing store or parents that cannot be loaded; other failures become a lasting Invalid.
bool ProjectVersion::isValidPrivate(bool& transient) const
{
    transient = false;
    const std::shared_ptr<ProjectVersionSource> store = lockStore();
    if (!store) {
        LOG_ERROR("Unable to lock a reference to ProjectStore.");
        transient = true;
        return false;
    }
    if (INVARIANT_FAILED(_projectVersionObject.isValid() == false)) {
        LOG_ERROR("Project version object invalid.");
        return false;
    }
    if (INVARIANT_FAILED(accessControl().isValid() == false)) {
        LOG_ERROR("Access control list is invalid.");
        return false;
    }
    const bool decryptable = store->contentKey().has_value();
    if (decryptable) {
        std::shared_ptr<const Dir> rootDir;
        try {
            rootDir = root();
        } catch (const RuntimeException& e) {
            LOG_ERROR("Failed to get root dir.", e.message());
            return false;
        }
        if (!rootDir) {
            LOG_ERROR("Can't deserialize root directory.");
            return false;
        }
        if (!rootDir->isValid()) {
            LOG_ERROR("Root invalid.");
            return false;
        }
        if (!name() || !ProjectVersionInfo::validProjectName(*name()) || !description() ||
            description()->size() > ProjectVersionInfo::maxDescriptionLength || !rootKey() || rootKey()->isEmpty()) {
            LOG_ERROR("Project name or description or rootkey invalid.");
            return false;
        }
    }

    const int parentCount = parentIds().size();
    Set<ProjectVersionPtr> parentVersions;
    if (parentCount >= 1) {
        try {
            parentVersions = parents();
        } catch (const RuntimeException& e) {
            LOG_ERROR("Error while getting parents.", e.message());
            transient = true;
            return false;
        }
    }
    if (parentCount == 1) {
        // A working copy, as merge changes the list it is called on. With one parent the merge
        // only has to succeed; its result is not compared with this version's list.
        AccessControl parentList = parentVersions.someElement()->accessControl();
        if (!parentList.isValid() || !parentList.merge(accessControl()))
            return false;
    } else if (parentCount >= 2) {
        // With several parents, this version's list must be exactly what merging theirs gives.
        // Equal lists fall together in the set: three parents with two different lists need one
        // merge, and when all agree the loop does not run.
        Set<AccessControl> lists;
        for (const ProjectVersionPtr& parent : parentVersions)
            lists.insert(parent->accessControl());
        AccessControl aclTest = lists.takeSomeElement();
        if (!aclTest.isValid())
            return false;
        while (!lists.isEmpty()) {
            if (!aclTest.merge(lists.takeSomeElement()))
                return false;
        }
        if (aclTest != accessControl()) {
            LOG_TRACE("", aclTest.prettyPrint());
            LOG_TRACE("", accessControl().prettyPrint());
            LOG_TRACE("", aclTest.members().size());
            LOG_TRACE("", accessControl().members().size());
            LOG_TRACE("", aclTest.extensions().size());
            LOG_TRACE("", accessControl().extensions().size());
            LOG_TRACE("", aclTest.extensions() == accessControl().extensions());
            LOG_TRACE("", aclTest.members() == accessControl().members());
            LOG_ERROR("Merge of the parent access control lists do not end up as the project version access control list.",
                      parentIds().size());
            LOG_TRACE("", aclTest.members().size(), accessControl().members().size(),
                      aclTest.members() == accessControl().members(), aclTest.extensions().size(),
                      accessControl().extensions().size(), aclTest.extensions() == accessControl().extensions());
            return false;
        }
    }

    // A version with one parent needs a device key even when it cannot be decrypted. What changed,
    // and so which permission the author needs, can only be told with the content key.
    if (parentCount == 1) {
        const std::optional<PublicKey> author = deviceKey();
        if (!author) {
            LOG_BUG("No device key is set.");
            return false;
        }
        if (decryptable) {
            const ProjectVersionPtr parent = parentVersions.someElement();
            if (rootKey() != parent->rootKey() && !accessControl().mayChangeFiles(*author)) {
                LOG_ERROR("Root key is changed but the author device key is not allowed.");
                return false;
            }
            if ((name() != parent->name() || description() != parent->description()) &&
                !accessControl().mayChangeProjectName(*author)) {
                LOG_ERROR("Project name or description is changed but the author device key is not allowed.");
                return false;
            }
        }
    } else if (parentCount >= 2 && decryptable) {
        // acceptableMerge needs a ProjectStore, not just the ProjectVersionSource interface. With
        // another source the cast gives null, and the throw joins the logged failure below: the
        // merge is refused.
        ProjectStore* projectStore = dynamic_cast<ProjectStore*>(store.get());
        try {
            if (!projectStore)
                throw RuntimeException("Merge versions are rebuilt only in a project store.", {}, HERE);
            if (!MergeMulti::acceptableMerge(*this, *projectStore))
                return false;
        } catch (const RuntimeException& e) {
            LOG_ERROR("Can't check the merge version for validity. A problem occurred during MergeMulti::acceptableMerge().",
                      e.message());
            return false;
        }
    }

    // For a merge this is the derived time, so a merge without any parent that has a usable time
    // fails here too.
    if (INVARIANT_FAILED(timestamp().isNull() || timestamp().date().year() < 2015)) {
        LOG_BUG("Timestamp is invalid.");
        return false;
    }
    return true;
}

// One line of the printed history, such as "AAAAAAAA ->   BBBBBBBB  CCCCCCCC" for a merge, or the
// tag alone for a first version. Parents that cannot be loaded give "(CORRUPT)" instead of an
// exception.
QString ProjectVersion::treeLine() const
{
    Set<ProjectVersionPtr> parentVersions;
    try {
        parentVersions = parents();
    } catch (const RuntimeException&) {
        return tagOf(*this) + QStringLiteral("(CORRUPT) \n");
    }
    if (parentVersions.isEmpty())
        return tagOf(*this) + QStringLiteral("\n");
    QString line = tagOf(*this) + QStringLiteral(" -> ");
    for (const ProjectVersionPtr& parent : parentVersions)
        line += QStringLiteral("  ") + tagOf(*parent);
    return line + QStringLiteral("\n");
}

// This version's line is added separately, as ancestors leaves it out. When an ancestor cannot be
// loaded only the error is logged, not a partial tree.
void ProjectVersion::printTree(const QString& prefix) const
{
    try {
        QString result = prefix + QStringLiteral(":\n") + treeLine();
        QList<ProjectVersionPtr> history = ancestors().values();
        // The swapped operands put the newest first; a merge, being 1 ms later than its latest
        // parent, comes before its parents.
        std::stable_sort(history.begin(), history.end(), [](const ProjectVersionPtr& a, const ProjectVersionPtr& b) {
            return b->timestamp() < a->timestamp();
        });
        for (const ProjectVersionPtr& version : history)
            result += version->treeLine();
        LOG_TRACE("", result);
    } catch (const RuntimeException& e) {
        LOG_ERROR("Can't print the version tree.", e.message());
    }
}
