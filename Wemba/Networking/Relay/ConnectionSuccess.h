#pragma once

#include "Wemba/Util/Enum.h"

#include <QMetaType>
#include <QtGlobal>

namespace Relay {

// The outcome of opening a routed connection, at the called device and at the
// router. Any value but Transmitted counts as failure; Disconnected is never
// written.
enum class ConnectionSuccess : quint64 {
    Transmitted = 0,
    Rejected = 1,
    Failed = 2,
    Disconnected = 3,
};

} // namespace Relay

WEMBA_ENUM_NAMES(Relay::ConnectionSuccess, "Transmitted", "Rejected", "Failed", "Disconnected")
Q_DECLARE_METATYPE(Relay::ConnectionSuccess)
