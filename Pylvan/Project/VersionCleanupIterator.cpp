/*
 * Walks the versions in id order and draws each one's keys from its own ProjectVersionKeysList.
 * The list is made on demand by nextKeys(), and reset() replaces it with a fresh one for the first
 * version.
 */
#include "Pylvan/Project/VersionCleanupIterator.h"

#include <algorithm>

VersionCleanupIterator::VersionCleanupIterator(ProjectStore& store, const Set<ProjectVersionPtr>& versions)
    : _store(store), _versions(versions.values())
{
    std::sort(_versions.begin(), _versions.end(),
              [](const ProjectVersionPtr& a, const ProjectVersionPtr& b) { return a->versionId() < b->versionId(); });
}

List<QByteArray> VersionCleanupIterator::nextKeys(int count)
{
    if (_current >= _versions.size())
        return List<QByteArray>();
    if (!_keysList)
        _keysList = std::make_unique<ProjectVersionKeysList>(_versions.at(_current)->versionId());
    Set<QByteArray> page = _keysList->nextKeys(_store, unsigned(std::max(count, 0)));
    // To the caller an empty page means the end, so a version that yields no keys is stepped over
    // here: if the second of three has none, the third's keys follow the first's.
    while (page.isEmpty()) {
        if (++_current >= _versions.size())
            return List<QByteArray>();
        _keysList = std::make_unique<ProjectVersionKeysList>(_versions.at(_current)->versionId());
        page = _keysList->nextKeys(_store, unsigned(std::max(count, 0)));
    }
    return page.values();
}

void VersionCleanupIterator::reset()
{
    if (_versions.isEmpty())
        return;
    _current = 0;
    _keysList = std::make_unique<ProjectVersionKeysList>(_versions.first()->versionId());
}
