/*
 * Represents one version of a project: its decrypted details, its root directory and its place in
 * the version history. The constructor fetches and decrypts the details when the content key is
 * known; the root is loaded on first use. The project is held by a weak pointer that methods lock
 * for each call, so a version can outlive its project; some methods then throw, others return an
 * empty or false value. History is walked through parents(), which asks the project for each
 * parent id.
 */
#include "Pylvan/ProjectVersion.h"

#include "Pylvan/Dir.h"
#include "Pylvan/File.h"
#include "Pylvan/LowestSingleCommonAncestor.h"
#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Util/Utilities.h"

#include <QMetaType>
#include <QObject>

#include <algorithm>
#include <limits>

namespace {

// EntropyPool's numbers as a standard random number generator.
struct EntropyNumbers {
    using result_type = quint32;
    // Standard generators must state the range of their results; here it is all of quint32.
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<quint32>::max(); }
    result_type operator()() { return EntropyPool::randomNumber(); }
};

// The decoded version details, or the empty record for bytes of another type.
ProjectVersionInfo decodeVersionInfo(const QByteArray& plaintext)
{
    const ModelObject record = ModelFromBix::read(ProjectVersionInfo::objectInfo(), plaintext, true);
    // The cast below is valid only for this record type, so the type is tested first.
    if (record.constData()->typeId() != ProjectVersionInfo::Type)
        return ProjectVersionInfo();
    return ProjectVersionInfo(static_cast<const ProjectVersionInfo::Data*>(record.constData().get()));
}

// The first 8 base64url characters of a version id.
QString tagOf(const ProjectVersion& version)
{
    return toBase64Url(version.versionId()).left(8);
}

} // namespace

// Throws unless the project is alive, the id is not empty and, when the content key is known, the
// details decode to a valid record. Without the key _versionInfo stays empty and the version can
// still be used for its history.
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
        // Equal details give equal blobs: no nonce, no tag.
        const QByteArray plaintext = contentKey->decrypt(QByteArray(16, '\0'), blob, 0);
        const ProjectVersionInfo info = decodeVersionInfo(plaintext);
        // Catches both a record of another type, which decodeVersionInfo() turns into an empty
        // one, and details that are really empty.
        if (info == ProjectVersionInfo())
            throw RuntimeException("Could not load project details from empty PV Info", {}, HERE);
        if (!info.isValid())
            throw RuntimeException("Could not load project details from invalid PV Info", {}, HERE);
        _versionInfo = info;
    }
    // Registration lets these types travel through queued signals and slots.
    qRegisterMetaType<ProjectVersionPtr>("ProjectVersionPtr");
    qRegisterMetaType<List<ProjectVersionPtr>>("List<ProjectVersionPtr>");
    if (_projectVersionObject.id().isEmpty())
        throw RuntimeException("Empty version ID.", {}, HERE);
}

// Empty when the content key was not known at construction; description() and rootKey() follow the
// same rule.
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

// Logs and returns an empty array when the project is gone, where parents() or root() would throw.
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

// Loads the tree once and then returns the same one. The mutex makes simultaneous first callers
// wait for a single load, and if the load throws, _root stays empty and the next call tries again.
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

// Loads each parent through the project; a first version has no ids and gives an empty set.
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
    // The set merges equal entries, so two ids that lead to one entry give a size of 1 against 2
    // and are refused.
    if (result.size() < ids.size())
        throw RuntimeException(QObject::tr("Parent count doesn't match."), {}, HERE);
    return result;
}

// Collects all versions reachable through parents, without this one. If D has parents B and C, and
// both have parent A, the work set starts as {B, C} and the result is {A, B, C}, with A expanded
// once. A parent that fails to load makes the whole call throw.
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

// Starts from the parents of the given versions, so one of them is in the result only if it is an
// ancestor of another: for {A, B} with A the parent of B, the result holds A but not B.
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
    // A version is not its own ancestor.
    if (other->versionId() == versionId())
        return false;
    const std::shared_ptr<ProjectVersionSource> store = lockStore();
    if (!store) {
        LOG_ERROR("Unable to lock a reference to ProjectStore.");
        return false;
    }
    // The search compares shared pointers, so this version is fetched as one from the project.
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

// With two or more parents the version's own time is not used: the result is the latest parent
// time plus 1 ms. Parents at 12:00:00.000 and 12:00:05.000 give 12:00:05.001, which sorts the
// merge after both. The call recurses where a parent is itself a merge. Failure gives an invalid
// QDateTime, not an exception.
QDateTime ProjectVersion::timestamp() const
{
    try {
        if (parentIds().size() <= 1) {
            const QDateTime timestamp = _projectVersionObject.timestamp();
            // A time from 2014 or earlier is treated as missing.
            if (timestamp.isValid() && timestamp.date().year() > 2014)
                return timestamp;
            LOG_ERROR("Can't get the project version time stamp.", timestamp);
            return QDateTime();
        }
        // At least two parents exist here, so there is an element to start from; which one does
        // not matter.
        QDateTime latest = parents().someElement()->timestamp();
        for (const ProjectVersionPtr& parent : parents()) {
            const QDateTime time = parent->timestamp();
            if (latest < time)
                latest = time;
        }
        return latest.addMSecs(1);
    } catch (const RuntimeException& e) {
        LOG_ERROR("Can't get the project version time stamp.", e.message());
        return QDateTime();
    }
}

QString ProjectVersion::treeLine() const
{
    Set<ProjectVersionPtr> parentVersions;
    try {
        parentVersions = parents();
    } catch (const RuntimeException&) {
        // Marks the version and goes on, so that one with unloadable parents still gets a line.
        return tagOf(*this) + QStringLiteral("(CORRUPT) \n");
    }
    if (parentVersions.isEmpty())
        return tagOf(*this) + QStringLiteral("\n");
    // A merge reads like "AAAAAAAA ->   BBBBBBBB  CCCCCCCC", with the parents in the set's order.
    QString line = tagOf(*this) + QStringLiteral(" -> ");
    for (const ProjectVersionPtr& parent : parentVersions)
        line += QStringLiteral("  ") + tagOf(*parent);
    return line + QStringLiteral("\n");
}

void ProjectVersion::printTree(const QString& prefix) const
{
    try {
        QString result = prefix + QStringLiteral(":\n") + treeLine();
        // ancestors() leaves this version out, so its line was written first. If an ancestor
        // cannot load, this throws and only the error is logged.
        QList<ProjectVersionPtr> history = ancestors().values();
        // Newest first; versions with equal times keep the order the set gave them.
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
