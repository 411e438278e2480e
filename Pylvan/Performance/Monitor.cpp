/*
 * Keeps report sources in a sorted map under one mutex that each operation holds for its whole
 * length, so a source that is slow to report holds up every other caller.
 */
#include "Pylvan/Performance/Monitor.h"

#include <QMutexLocker>

#include <utility>

namespace Performance {

void Monitor::add(const QString& identifier, std::shared_ptr<const Source> source)
{
    QMutexLocker lock(&_mutex);
    // Needs a non-null source, since getJsonReport calls it without a test.
    _sources[identifier] = std::move(source);
}

void Monitor::remove(const QString& identifier)
{
    QMutexLocker lock(&_mutex);
    _sources.erase(identifier);
}

QStringList Monitor::identifiers() const
{
    QMutexLocker lock(&_mutex);
    QStringList names;
    for (const auto& entry : _sources)
        names << entry.first;
    return names;
}

QJsonObject Monitor::getJsonReport(const QString& identifier) const
{
    QMutexLocker lock(&_mutex);
    QJsonObject report;
    if (identifier.isEmpty()) {
        for (const auto& entry : _sources)
            report.insert(entry.first, entry.second->report());
        return report;
    }
    const auto it = _sources.find(identifier);
    if (it != _sources.end())
        report.insert(it->first, it->second->report());
    return report;
}

} // namespace Performance
