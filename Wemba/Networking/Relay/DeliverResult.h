#pragma once

#include "Wemba/Util/Enum.h"

#include <QMetaType>
#include <QtGlobal>

namespace Relay {

// The outcome of a relay step (starting polls, a poll, a delivery). Any value
// but Success counts as failure.
enum class DeliverResult : quint64 {
    Success = 0,
    Failed = 1,
};

} // namespace Relay

WEMBA_ENUM_NAMES(Relay::DeliverResult, "Success", "Failed")
Q_DECLARE_METATYPE(Relay::DeliverResult)
