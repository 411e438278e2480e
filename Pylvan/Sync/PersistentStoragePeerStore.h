#pragma once

#include "Pylvan/Model/PersistentStoragePeer.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/Set.h"

#include <QObject>

// The signed storage opt-ins of the devices of one project, one per device.
class PersistentStoragePeerStore : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~PersistentStoragePeerStore() override = default;

    // Whether an enabled opt-in of the device is stored.
    virtual bool contains(const PeerKey& peer) const = 0;
    // The devices whose stored opt-in is enabled.
    virtual Set<PeerKey> peerKeys() const = 0;
    // Stores the record when it differs from, and is not older than, the one
    // stored for its device; emits updated() when the set of enabled devices
    // changed.
    virtual bool update(const PersistentStoragePeer& peer) = 0;

signals:
    void updated();
};
