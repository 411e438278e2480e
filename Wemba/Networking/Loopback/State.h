#pragma once

#include <QMetaType>
#include <QMutex>

#include <memory>

namespace Loopback {

class Connection;

// What the two ends of one simulated connection share: the end that was
// made first, until it goes, and whether it has gone.
struct State {
    QMutex mutex;
    // The end that was made first; null before it exists and after it is gone.
    Connection* first = nullptr;
    // Set when the first end goes (or its partner was never made): an end
    // made afterwards learns at once that it has no partner.
    bool disconnected = false;
};

} // namespace Loopback

Q_DECLARE_METATYPE(std::shared_ptr<Loopback::State>)
