/*
 * Merges several heads of a project into one new version, and checks a merge made elsewhere by
 * building it again. merge() gets the base and the remaining heads from
 * LowestSingleCommonAncestor, joins the access control lists and, if the heads' info objects
 * differ, builds a new one. A feature, such as the entry at one path, goes through mergeFeature():
 * featureHeads() finds the versions that last changed it, and a resolver is asked when these
 * disagree. mergeDirs() does so path by path to assemble the tree. acceptableMerge() compares a
 * received version with a rebuilt one, so choices should not hang on the order of a set.
 */
#include "Pylvan/Project/MergeMulti.h"

#include "Pylvan/Project/DirDiff.h"
#include "Pylvan/Model/File.h"
#include "Pylvan/Project/LowestSingleCommonAncestor.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/Project/ProjectVersionInfo.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Utilities.h"

#include <algorithm>

namespace {

// The overloads of sameValue() and differs() let mergeFeature() handle texts and entries with the
// same code.
bool sameValue(const QString& a, const QString& b)
{
    return a == b;
}

// Entries are one value only when they are one object.
bool sameValue(const EntryPtr& a, const EntryPtr& b)
{
    // Equal but separate objects therefore count as two values and send mergeFeature() to its
    // resolver, which picks among them by content.
    return a == b;
}

bool differs(const QString& a, const QString& b)
{
    return a != b;
}

bool differs(const EntryPtr& a, const EntryPtr& b)
{
    // One null pointer stands for an entry that was added or deleted, which is a difference; two
    // null pointers are not.
    if (!a || !b)
        return bool(a) != bool(b);
    return *a != *b;
}

// Bytes compared unsigned from the first; at a common prefix the shorter is
// smaller.
bool greaterBytes(const QByteArray& a, const QByteArray& b)
{
    return qstrcmp(a, b) > 0;
}

// Whether the entry e strictly beats the candidate of the same name.
bool beats(const Entry& e, const Entry& candidate)
{
    // A directory beats a file whatever their sizes and times.
    if (e.isDir() && candidate.isFile())
        return true;
    if (e.isFile() && candidate.isDir())
        return false;
    if (e.isDir()) {
        const Dir& dir = static_cast<const Dir&>(e);
        const Dir& other = static_cast<const Dir&>(candidate);
        // The number of entries goes first, then the time, then the serialised bytes: a directory
        // with 3 entries beats one with 2 even if the latter is newer. The bytes settle what the
        // first two leave equal, so that the order of the set does not decide.
        const int count = dir.entries().size();
        const int otherCount = other.entries().size();
        if (count != otherCount)
            return count > otherCount;
        if (dir.modificationTime() != other.modificationTime())
            return dir.modificationTime() > other.modificationTime();
        return greaterBytes(dir.modelToBix(), other.modelToBix());
    }
    const File& file = static_cast<const File&>(e);
    const File& other = static_cast<const File&>(candidate);
    // Size goes before time: a file of 500 bytes beats one of 400 that was changed later. With
    // size, time and content key equal the answer is false and the candidate stays.
    if (file.filesize() != other.filesize())
        return file.filesize() > other.filesize();
    if (file.modificationTime() != other.modificationTime())
        return file.modificationTime() > other.modificationTime();
    return greaterBytes(file.contentKey(), other.contentKey());
}

// The entry that the resolution of one path takes, as the versions hold it.
EntryPtr winningEntry(const Set<ProjectVersionPtr>& versions,
                      const std::function<EntryPtr(const ProjectVersionPtr&)>& feature)
{
    if (versions.size() < 2)
        throw RuntimeException("MergeMulti not enough heads.", {}, HERE);
    // An arbitrary start, possibly null. The loop meets this version too, which changes nothing
    // because an entry does not beat itself.
    EntryPtr candidate = feature(versions.someElement());
    for (const ProjectVersionPtr& version : versions) {
        const EntryPtr entry = feature(version);
        // A deletion never wins against an entry that exists.
        if (!entry)
            continue;
        if (!entry->isFile() && !entry->isDir())
            throw RuntimeException("Entry is of unsupported type.", {}, HERE);
        // The first existing entry replaces a null start, so the result is null just when no
        // version has the path.
        if (!candidate) {
            candidate = entry;
            continue;
        }
        if (candidate->name() != entry->name())
            throw RuntimeException("Entry has invalid name.", {}, HERE);
        if (beats(*entry, *candidate))
            candidate = entry;
    }
    return candidate;
}

// Appends the files at the path that lost to the winner: one per distinct
// file, each with the version of smallest id holding it, and as the version
// kept the one of smallest id holding the winner, so that every device
// names the same versions.
void collectDroppedEdits(const QString& path, const Set<ProjectVersionPtr>& versions,
                         const std::function<EntryPtr(const ProjectVersionPtr&)>& feature, const EntryPtr& winner,
                         QList<MergeMulti::DroppedEdit>& dropped)
{
    if (!winner)
        return;
    // A set has no order to rely on; after sorting, the first holder met is the one of smallest
    // id.
    QList<ProjectVersionPtr> ordered = versions.values();
    std::sort(ordered.begin(), ordered.end(), [](const ProjectVersionPtr& a, const ProjectVersionPtr& b) {
        return a->versionId() < b->versionId();
    });
    ProjectVersionPtr kept;
    QList<EntryPtr> lost;
    QList<ProjectVersionPtr> holders;
    // Take ids A < B < C that hold the files x, y, x at the path, with y the winner: A is noted as
    // holder of the lost x, B becomes the version kept, and C is skipped because x is already
    // listed. The outcome is the single edit {path, B, A}.
    for (const ProjectVersionPtr& version : ordered) {
        const EntryPtr entry = feature(version);
        if (!entry)
            continue;
        if (!differs(entry, winner)) {
            if (!kept)
                kept = version;
            continue;
        }
        // A directory only loses to a directory, whose entries are merged.
        if (!entry->isFile())
            continue;
        if (std::any_of(lost.begin(), lost.end(), [&entry](const EntryPtr& seen) { return !differs(seen, entry); }))
            continue;
        lost.append(entry);
        holders.append(version);
    }
    // Done after the loop since, as with A and B above, a loser can come up before the version
    // kept is known.
    for (const ProjectVersionPtr& holder : holders)
        dropped.append({path, kept, holder});
}

// Every path of a file or directory below the directory.
void collectPaths(const Dir& dir, const QString& prefix, QSet<QString>& paths)
{
    const QMap<QString, EntryPtr> entries = dir.entries();
    for (const EntryPtr& entry : entries) {
        if (!entry)
            continue;
        // The prefix is empty at the root, so paths read "/a" and "/a/b", the form in which
        // mergeDirs() later passes them to entryFromPath().
        const QString path = prefix + QLatin1Char('/') + entry->name();
        if (entry->isFile()) {
            paths.insert(path);
        } else if (entry->isDir()) {
            // The directory gets a path of its own; without it an empty directory would be missing
            // from the merge.
            paths.insert(path);
            collectPaths(static_cast<const Dir&>(*entry), path, paths);
        } else {
            LOG_ERROR("SubEntry is of unknown type: ", entry->name());
        }
    }
}

} // namespace

Set<ProjectVersionPtr> MergeMulti::featureHeads(const ProjectVersionPtr& base, const Set<ProjectVersionPtr>& heads,
                                                const std::function<bool(const ProjectVersionPtr&)>& changed)
{
    // The walk goes from the heads towards the base and stops on a line at the first version that
    // changed the feature, since that change supersedes those further back. The base itself is not
    // examined.
    Set<ProjectVersionPtr> work = heads;
    Set<ProjectVersionPtr> result;
    // An unchanged version that several lines reach is examined once: the
    // same answer again would only walk the same lines again, and chains of
    // merge diamonds would make that exponential.
    Set<ProjectVersionPtr> visited;
    while (!work.isEmpty()) {
        const ProjectVersionPtr version = work.takeSomeElement();
        if (version == base || visited.contains(version))
            continue;
        visited.insert(version);
        if (changed(version)) {
            result.insert(version);
            continue;
        }
        // An unchanged version has its value from its parents, so the search goes on there.
        for (const ProjectVersionPtr& parent : version->parents()) {
            if (!visited.contains(parent))
                work.insert(parent);
        }
    }
    // A version found on one line can be an ancestor of one found on another. Say Y and Z both
    // descend from X, and X and Y changed the feature but Z did not: the walk finds Y and X. Y was
    // built on X's value, so trimming leaves just Y. The size is tested because
    // LowestSingleCommonAncestor throws for fewer than two versions.
    if (result.size() >= 2)
        result = LowestSingleCommonAncestor(result).trimmedHeads();
    return result;
}

// Decides one feature by three cases: no version changed it and the base's value stands; the
// changes agree and their value is taken; or they disagree and the resolver decides. A change on
// one side thus prevails over an untouched value on the other, and for entries a deletion is such
// a change.
template <typename T>
T MergeMulti::mergeFeature(const ProjectVersionPtr& base, const Set<ProjectVersionPtr>& heads,
                           const std::function<T(const ProjectVersionPtr&)>& feature,
                           const std::function<T(const Set<ProjectVersionPtr>&)>& resolve)
{
    // Differing from one parent is enough: a version with value x whose parents hold x and y
    // counts as a change, because it settled on one of them. A version without parents does not
    // count.
    const auto changed = [&feature](const ProjectVersionPtr& version) {
        const T value = feature(version);
        for (const ProjectVersionPtr& parent : version->parents()) {
            if (differs(feature(parent), value))
                return true;
        }
        return false;
    };
    const Set<ProjectVersionPtr> changedHeads = featureHeads(base, heads, changed);
    if (changedHeads.isEmpty())
        return feature(base);
    // Distinct values are what matters: two heads that made the same rename leave one value and
    // raise no conflict.
    QList<T> values;
    for (const ProjectVersionPtr& version : changedHeads) {
        const T value = feature(version);
        if (std::none_of(values.begin(), values.end(), [&value](const T& seen) { return sameValue(seen, value); }))
            values.append(value);
    }
    if (values.size() == 1)
        return values.first();
    return resolve(changedHeads);
}

// The template is defined in this source file, so other sources can link against the two types
// instantiated here; a further type needs its own instantiation.
template QString MergeMulti::mergeFeature<QString>(const ProjectVersionPtr&, const Set<ProjectVersionPtr>&,
                                                   const std::function<QString(const ProjectVersionPtr&)>&,
                                                   const std::function<QString(const Set<ProjectVersionPtr>&)>&);
template EntryPtr MergeMulti::mergeFeature<EntryPtr>(const ProjectVersionPtr&, const Set<ProjectVersionPtr>&,
                                                     const std::function<EntryPtr(const ProjectVersionPtr&)>&,
                                                     const std::function<EntryPtr(const Set<ProjectVersionPtr>&)>&);

QString MergeMulti::resolveName(const Set<ProjectVersionPtr>& versions)
{
    if (versions.isEmpty())
        throw RuntimeException("MergeMulti no heads to resolve string from.", {}, HERE);
    // The longest name wins, and among equally long ones the greater in QString's order: "alpha"
    // over "beta", "zeta" over "beta". A missing name counts as empty. The order of the set has no
    // influence.
    QString result;
    for (const ProjectVersionPtr& version : versions) {
        const QString name = version->name().value_or(QString());
        if (name.size() > result.size() || (name.size() == result.size() && result < name))
            result = name;
    }
    return result;
}

EntryPtr MergeMulti::resolveEntry(const Set<ProjectVersionPtr>& versions,
                                  const std::function<EntryPtr(const ProjectVersionPtr&)>& feature)
{
    const EntryPtr candidate = winningEntry(versions, feature);
    // A winning directory is returned as an empty shell with its name and time, since what lies
    // below it is decided under paths of its own.
    if (candidate && candidate->isDir())
        return Dir::create(candidate->name(), candidate->modificationTime(), nullptr, QByteArray());
    return candidate;
}

std::shared_ptr<const Dir> MergeMulti::mergeDirs(const ProjectVersionPtr& base, const Set<ProjectVersionPtr>& heads,
                                                  QList<DroppedEdit>* dropped)
{
    if (heads.isEmpty())
        throw RuntimeException("MergeMulti no heads to resolve string from while merging dirs.", {}, HERE);
    // The root key stands for the whole tree: if the heads share one, the tree of one of them is
    // returned, without a merge and without the recursive checks below.
    QSet<QByteArray> rootKeys;
    for (const ProjectVersionPtr& head : heads)
        rootKeys.insert(head->rootKey().value_or(QByteArray()));
    if (rootKeys.size() == 1)
        return heads.someElement()->root();

    const DirPtr baseRoot = base->root();
    if (!baseRoot->isValidRecursive())
        throw RuntimeException("MergeMulti base root version invalid (recursive).", {}, HERE);
    // Paths come from the heads alone. One that the base has but no head has was deleted
    // everywhere, and its absence from this set is what keeps it out of the result.
    QSet<QString> pathSet;
    QDateTime latest;
    bool first = true;
    for (const ProjectVersionPtr& head : heads) {
        const DirPtr root = head->root();
        if (!root->isValidRecursive())
            throw RuntimeException("MergeMulti head root version invalid (recursive).", {}, HERE);
        collectPaths(*root, QString(), pathSet);
        // The first head's time is taken as it is, so that a default QDateTime never enters the
        // comparison.
        if (first || latest < root->modificationTime())
            latest = root->modificationTime();
        first = false;
    }
    const std::shared_ptr<Dir> merged = Dir::create(baseRoot->name(), latest, nullptr, QByteArray());

    // Shortest first: a directory comes before what lies below it. Paths of
    // one length are ordered too, so that the work is the same everywhere.
    QStringList paths = pathSet.values();
    // "/a" has two characters and "/a/b" four: the path of a directory is a proper prefix of the
    // paths below it and therefore shorter.
    std::sort(paths.begin(), paths.end(), [](const QString& a, const QString& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const QString& path : paths) {
        const std::function<EntryPtr(const ProjectVersionPtr&)> feature = [&path](const ProjectVersionPtr& version) {
            return version->root()->entryFromPath(path);
        };
        // mergeFeature() calls this when the changes disagree, so edits are reported as dropped in
        // that case alone.
        const std::function<EntryPtr(const Set<ProjectVersionPtr>&)> resolve =
            [&feature, &path, dropped](const Set<ProjectVersionPtr>& versions) {
                const EntryPtr winner = winningEntry(versions, feature);
                if (dropped)
                    collectDroppedEdits(path, versions, feature, winner, *dropped);
                if (winner && winner->isDir())
                    return EntryPtr(Dir::create(winner->name(), winner->modificationTime(), nullptr, QByteArray()));
                return winner;
            };
        const EntryPtr entry = mergeFeature<EntryPtr>(base, heads, feature, resolve);
        // Null means that the deletion prevailed or that the path is absent, so nothing is added
        // to the tree.
        if (!entry)
            continue;
        if (!entry->isValid())
            throw RuntimeException("Merged result is invalid.", {}, HERE);
        merged->mergeEntry(path, entry);
    }
    if (!merged->isValid())
        throw RuntimeException("Result is invalid.", {}, HERE);
    return merged;
}

ProjectVersionObject MergeMulti::merge(const Set<ProjectVersionPtr>& heads, ProjectStore& store,
                                       QList<DroppedEdit>* dropped)
{
    if (heads.size() < 2)
        throw RuntimeException("MergeMulti needs at least two heads to merge.", {}, HERE);
    for (const ProjectVersionPtr& head : heads) {
        if (!head->isValid())
            throw RuntimeException("Not all heads are valid.", {}, HERE);
    }
    const LowestSingleCommonAncestor search(heads);
    const ProjectVersionPtr base = search.ancestor();
    // Heads that are ancestors of others fall away here: of X and Y, where Y descends from X, just
    // Y is left.
    const Set<ProjectVersionPtr> mergeHeads = search.trimmedHeads();
    // There is nothing to merge then: the remaining head's own object is returned and nothing is
    // stored.
    if (mergeHeads.size() == 1)
        return mergeHeads.someElement()->projectVersionObject();
    if (mergeHeads.isEmpty())
        throw RuntimeException("MergeMulti not enough head versions.", {}, HERE);

    // Built from the trimmed heads, so a head that another one already includes does not become a
    // parent.
    Set<QByteArray> parentIds;
    for (const ProjectVersionPtr& head : mergeHeads)
        parentIds.insert(head->versionId());

    Set<ProjectVersionPtr> work = mergeHeads;
    // One head's list is the start and the others are merged into it. A refusal ends the operation
    // before anything has been stored.
    AccessControl accessControl = work.takeSomeElement()->accessControl();
    while (!work.isEmpty()) {
        if (!accessControl.merge(work.takeSomeElement()->accessControl()))
            throw RuntimeException("Could not merge access control lists.", {}, HERE);
    }

    QSet<QByteArray> infoHashes;
    for (const ProjectVersionPtr& head : mergeHeads)
        infoHashes.insert(head->projectVersionObject().infoHash());
    QByteArray infoHash;
    // With one hash the heads share an info object, which is reused. That branch does not ask for
    // the content key, so a store without one can still merge such heads.
    if (infoHashes.size() == 1) {
        infoHash = *infoHashes.constBegin();
    } else {
        const std::optional<SymmetricKey> contentKey = store.contentKey();
        if (!contentKey)
            throw RuntimeException("Project is not decryptable. This is required because the project info objects differ.",
                                   {}, HERE);
        // These checks run before the merged tree is written. A description may be empty but has
        // to be present, while a name must also be non-empty.
        for (const ProjectVersionPtr& head : mergeHeads) {
            if (head->root()->name() != QLatin1String("root"))
                throw RuntimeException("MergeMulti invalid root name.", {}, HERE);
            if (!head->name() || head->name()->isEmpty())
                throw RuntimeException("MergeMulti name is empty", {}, HERE);
            if (!head->description())
                throw RuntimeException("MergeMulti has no description", {}, HERE);
            if (!head->rootKey())
                throw RuntimeException("MergeMulti root key is empty", {}, HERE);
        }
        // mergeDirs() names the merged root after the base's root, so the base has to pass this
        // test as well.
        if (base->root()->name() != QLatin1String("root"))
            throw RuntimeException("MergeMulti base version root name is not 'root'.", {}, HERE);
        // The tree is stored first because the info object built below holds its key.
        const QByteArray rootKey = store.storeDirEntry(*mergeDirs(base, mergeHeads, dropped));

        const std::function<QString(const Set<ProjectVersionPtr>&)> resolver = &MergeMulti::resolveName;
        // The checks above covered the heads, not the versions between them and the base, which
        // mergeFeature() reads too; a missing name there is taken as empty.
        const std::function<QString(const ProjectVersionPtr&)> nameOf = [](const ProjectVersionPtr& version) {
            return version->name().value_or(QString());
        };
        const std::function<QString(const ProjectVersionPtr&)> descriptionOf = [](const ProjectVersionPtr& version) {
            return version->description().value_or(QString());
        };
        const ProjectVersionInfo info(mergeFeature<QString>(base, mergeHeads, nameOf, resolver),
                                      mergeFeature<QString>(base, mergeHeads, descriptionOf, resolver), QByteArray(),
                                      rootKey);
        infoHash = store.metadata().plaintext()->put(ProjectStore::encryptVersionInfo(*contentKey, info), false);
        if (infoHash.isEmpty())
            throw RuntimeException("Can't put the version info object in the meta store.", {}, HERE);
    }

    ProjectStore::Domain domain = store.metadata();
    ProjectVersionObject object;
    object.uuid(mergeHeads.someElement()->projectUuid());
    object.parentIds(parentIds);
    object.infoHash(infoHash);
    // The access control list is written to the object store before the version object, which
    // refers to it by hash.
    object.accessControlListObjectHash(accessControl.streamToEcas(domain.object().writer()));
    // The signature is left empty, so it adds nothing particular to the merging device that would
    // upset the comparison in acceptableMerge().
    object.signature(Signature());
    const QByteArray id = domain.object().put(object);
    if (id.isEmpty())
        throw RuntimeException("Could not store merged version id.", {}, HERE);
    // The id is the result of storing the object, so it can be set only now, and the validity test
    // follows it.
    object.id(id);
    if (!object.isValid())
        throw RuntimeException("Could not create new valid version object.", {}, HERE);
    return object;
}

bool MergeMulti::acceptableMerge(const ProjectVersion& merge, ProjectStore& store)
{
    // The comparison goes in stages: the whole objects, then everything but id and info hash, then
    // name, description and tree. Calling merge() can write to the store, so that effect remains
    // even when the answer is false.
    const Set<ProjectVersionPtr> parents = merge.parents();
    if (parents.size() < 2)
        throw RuntimeException("The merged version should have more than one parent.", {}, HERE);
    const ProjectVersionObject regeneratedVersionObj = MergeMulti::merge(parents, store);
    const ProjectVersionObject received = merge.projectVersionObject();
    if (regeneratedVersionObj == received)
        return true;
    // merge() keeps just the trimmed heads as parents. If the received version lists a version
    // together with that version's ancestor, the parents differ and it is refused.
    if (INVARIANT_FAILED(regeneratedVersionObj.parentIds() != merge.parentIds())) {
        LOG_BUG("Merged version parents do not match version parents.");
        return false;
    }
    // Id and info hash are blanked in both copies, while uuid, parents, access control list and
    // signature still have to match exactly. What the info objects hold is compared by content
    // below.
    ProjectVersionObject regeneratedCopy(regeneratedVersionObj);
    ProjectVersionObject receivedCopy(received);
    regeneratedCopy.id(QByteArray());
    regeneratedCopy.infoHash(QByteArray());
    receivedCopy.id(QByteArray());
    receivedCopy.infoHash(QByteArray());
    if (regeneratedCopy != receivedCopy)
        return false;

    // merge() has put the rebuilt object into the store, so it can be loaded by its id to read its
    // name, description and root.
    const ProjectVersionPtr regenerated = store.getVersionById(regeneratedVersionObj.id());
    if (!merge.name() || !regenerated->name() || *merge.name() != *regenerated->name())
        return false;
    if (!merge.description() || !regenerated->description() || *merge.description() != *regenerated->description())
        return false;
    const DirPtr receivedRoot = merge.root();
    const DirPtr regeneratedRoot = regenerated->root();
    if (!receivedRoot || !regeneratedRoot) {
        const bool receivedMissing = !receivedRoot;
        const bool regeneratedMissing = !regeneratedRoot;
        LOG_TRACE("", receivedMissing, regeneratedMissing);
        throw RuntimeException("Can't get the Dir pointers from the merges.", {}, HERE);
    }
    const DirDiff diff(receivedRoot, regeneratedRoot);
    // An empty diff leaves the inequality of the two objects unexplained, so the merge is refused
    // rather than accepted.
    if (diff.results().isEmpty()) {
        LOG_BUG("Directories are not the same but no diff is found.");
        return false;
    }
    // Differences only in the time of directories, where a version between
    // the parents' common ancestor and the parents has that time, are
    // accepted: such a merge was built from the same versions.
    const LowestSingleCommonAncestor search(parents);
    // descendants() leaves out the heads and the ancestor, so the parents are added back. The
    // ancestor's own times do not count as a witness.
    const Set<ProjectVersionPtr> witnesses = search.descendants() + parents;
    QStringList differences;
    for (const DirDiff::DiffResult& result : diff.results()) {
        // A single result other than Touched refuses the merge, however many directory times have
        // a witness.
        if (result.operation() != DirDiff::DiffResult::Touched)
            return false;
        // The diff names the root ".", the tree "/".
        const QString path = result.path() == QLatin1String(".") ? QStringLiteral("/") : result.path();
        const EntryPtr entry = receivedRoot->entryFromPath(path);
        // A touched file refuses the merge too; the tolerance covers directories alone.
        if (!entry || !entry->isDir())
            return false;
        // If the received merge has 10:00 on /docs and the rebuilt one 11:00, some witness must
        // hold /docs with exactly 10:00; a close time is not enough.
        const bool witnessed = std::any_of(witnesses.begin(), witnesses.end(), [&](const ProjectVersionPtr& witness) {
            const EntryPtr seen = witness->root()->entryFromPath(path);
            return seen && seen->modificationTime() == entry->modificationTime();
        });
        if (!witnessed)
            return false;
        differences.append(result.toString());
    }
    LOG_WARNING("Edge case merge commit accepted.");
    const QString receivedId = toBase64Url(merge.versionId());
    const QString regeneratedId = toBase64Url(regenerated->versionId());
    const QString results = differences.join(QLatin1Char('\n'));
    LOG_TRACE("", receivedId, regeneratedId, results);
    return true;
}
