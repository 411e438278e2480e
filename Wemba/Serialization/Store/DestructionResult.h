#pragma once

#include "Wemba/Logging/EventLog/Event.h"

#include <QList>
#include <QMetaType>

namespace Store {

// What became of a store's data when it was destroyed: empty when every
// resource was removed, otherwise the event of the failure that stopped the
// removal.
class DestructionResult : public QList<EventLog::Event> {
public:
    DestructionResult() = default;
    explicit DestructionResult(const EventLog::Event& event) { append(event); }
};

} // namespace Store

Q_DECLARE_METATYPE(Store::DestructionResult)
