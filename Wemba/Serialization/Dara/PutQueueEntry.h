#pragma once

#include "Wemba/Serialization/Dara/Key.h"

#include <QByteArray>

namespace Dara {

// One queued write of a Dara store: the key and the bytes to store under it.
struct PutQueueEntry {
    Key key;
    QByteArray value;
};

} // namespace Dara
