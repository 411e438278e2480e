#pragma once

#include "Wemba/Serialization/Dara/Key.h"
#include "Wemba/Util/Promise.h"

#include <QByteArray>

namespace Dara {

// One queued write of a Dara store: the key, the bytes to store under it, and
// the promise its put's future belongs to. If the entry goes away before the
// promise finishes, that future fails with the abandon message.
struct PutQueueEntry {
    Key key;
    QByteArray value;
    Promise<void> promise{Promise<void>::defaultAbandonMessage()};
};

} // namespace Dara
