#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QUrl>

#include <memory>

class QObject;

namespace Packet {

class Connecting;

// Starts outgoing connections for one URL scheme.
class Connector {
public:
    // A candidate starting an attempt to the URL, expecting the device peer,
    // or none when this connector cannot reach the URL. The candidate may
    // already have finished: read its status() before connecting to it.
    virtual std::unique_ptr<Connecting, DelayedDestructor<Connecting>> connectTo(const QUrl& url, const PeerKey& peer,
                                                                                 QObject* parent) = 0;
    virtual ~Connector();
};

} // namespace Packet
