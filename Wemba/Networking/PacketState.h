#pragma once

#include "Wemba/Util/Enum.h"

#include <QMetaType>

namespace Packet {

// The connection state of a remote device.
enum class State : int {
    Disconnected = 0,
    Connecting = 1,
    Connected = 2,
};

} // namespace Packet

WEMBA_ENUM_NAMES(Packet::State, "Disconnected", "Connecting", "Connected")

Q_DECLARE_METATYPE(Packet::State)
