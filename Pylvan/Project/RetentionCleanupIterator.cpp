/*
 * Chains two iterators into one paged stream of keys: the heads' pages until that iterator returns
 * an empty one, then the versions' pages. The constructor decides by the content key whether the
 * first stage exists; nextKeys() and reset() follow that choice.
 */
#include "Pylvan/Project/RetentionCleanupIterator.h"

#include "Pylvan/Project/KeysCleanupIterator.h"
#include "Pylvan/Project/ProjectStore.h"
#include "Pylvan/Project/VersionCleanupIterator.h"

RetentionCleanupIterator::RetentionCleanupIterator(ProjectStore& store, const Set<ProjectVersionPtr>& heads,
                                                   const Set<ProjectVersionPtr>& keptVersions)
{
    if (store.contentKey()) {
        _heads = std::make_unique<KeysCleanupIterator>(store, heads);
        _versions = std::make_unique<VersionCleanupIterator>(store, keptVersions);
    } else {
        _headsDone = true;
        _versions =
            std::make_unique<VersionCleanupIterator>(store, keptVersions + heads + ProjectVersion::ancestors(heads));
    }
}

List<QByteArray> RetentionCleanupIterator::nextKeys(int count)
{
    if (!_headsDone) {
        List<QByteArray> page = _heads->nextKeys(count);
        if (!page.isEmpty())
            return page;
        // Latched, so the exhausted first iterator is not asked again until reset().
        _headsDone = true;
    }
    return _versions->nextKeys(count);
}

void RetentionCleanupIterator::reset()
{
    if (_heads) {
        _heads->reset();
        // Set back only when a first stage exists; otherwise nextKeys() would dereference a null
        // _heads.
        _headsDone = false;
    }
    _versions->reset();
}
