#pragma once

#include <QMetaType>
#include <QtGlobal>

namespace RPC {

// The direction of a logged exchange.
enum class Direction : qint32 {
    // A request that this device serves.
    Incoming = 0,
    // A request that this device sent.
    Outgoing = 1,
};

} // namespace RPC

Q_DECLARE_METATYPE(RPC::Direction)
