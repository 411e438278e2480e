#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>

namespace Performance {

// The registry of named performance reports that the command API serves
// under "performance": an identifier per report source, each asked for its
// current report when it is read. The application object owns one; nothing
// registers a source yet, so it answers an empty list and empty reports.
//
// Every operation may be called from any thread: the map is guarded by the
// monitor's mutex, and a source's report is taken under it.
class Monitor {
public:
    // What the monitor asks for a report.
    class Source {
    public:
        virtual ~Source() = default;
        // The current report; called under the monitor's mutex, so it must
        // not call the monitor.
        virtual QJsonValue report() const = 0;
    };

    Monitor() = default;
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Adds the source under the identifier, or replaces the one there.
    void add(const QString& identifier, std::shared_ptr<const Source> source);
    // Drops the source of the identifier, if any.
    void remove(const QString& identifier);

    // The identifiers in ascending order, copied under the mutex.
    QStringList identifiers() const;
    // An empty identifier: every source's report under its identifier.
    // Otherwise the one member of that identifier, or an empty object when no
    // source has it.
    QJsonObject getJsonReport(const QString& identifier) const;

private:
    mutable QMutex _mutex;
    std::map<QString, std::shared_ptr<const Source>> _sources;
};

} // namespace Performance
