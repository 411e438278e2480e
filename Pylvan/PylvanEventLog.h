#pragma once

#include "Wemba/Logging/EventLog/Log.h"

#include <QDateTime>
#include <QObject>

// The application's event log: an EventLog::Log that announces every added
// event with a signal, on the thread that adds it.
class PylvanEventLog : public QObject, public EventLog::Log {
    Q_OBJECT
public:
    explicit PylvanEventLog(QObject* parent = nullptr);

    EventLog::Category networkingCategory() const;
    EventLog::Category syncingCategory() const;

signals:
    void eventAdded(QDateTime timestamp, EventLog::Event event);

protected:
    void onAddEvent(QDateTime timestamp, EventLog::Event event) override;
};
