/*
 * Keeps running sums over projects under one mutex, adding an entry with sign 1 and taking it out
 * again with -1.
 */
#include "Pylvan/Project/ProjectTotals.h"

#include "Wemba/Logging/Log.h"

// The caller holds _mutex; a state outside byState returns before a count is touched.
void ProjectTotals::applyLocked(const Entry& entry, qint64 sign)
{
    if (INVARIANT_FAILED(entry.state < 0 || entry.state >= states))
        return;
    _counts.byState[std::size_t(entry.state)] += sign;
    _counts.loaded += entry.loaded ? sign : 0;
    _counts.facilitated += entry.facilitated ? sign : 0;
}

void ProjectTotals::add(const Entry& entry)
{
    std::lock_guard<std::mutex> lock(_mutex);
    applyLocked(entry, 1);
    ++_storeGeneration;
}

void ProjectTotals::remove(const Entry& entry)
{
    std::lock_guard<std::mutex> lock(_mutex);
    applyLocked(entry, -1);
    ++_storeGeneration;
}

// One lock covers both steps, so no reader sees the project missing in between; the generation is
// left to storesChanged.
void ProjectTotals::change(const Entry& from, const Entry& to)
{
    std::lock_guard<std::mutex> lock(_mutex);
    applyLocked(from, -1);
    applyLocked(to, 1);
}

void ProjectTotals::storesChanged()
{
    std::lock_guard<std::mutex> lock(_mutex);
    ++_storeGeneration;
}

ProjectTotals::Counts ProjectTotals::counts() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _counts;
}

quint64 ProjectTotals::storeGeneration() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _storeGeneration;
}
