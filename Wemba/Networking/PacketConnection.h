#pragma once

#include "Wemba/Cryptography/PeerKey.h"

#include <QByteArray>
#include <QObject>
#include <QUrl>

namespace Packet {

// An established, encrypted packet channel to one remote device. Incoming
// packets go to the dispatcher the connection was made with.
class Connection : public QObject {
    Q_OBJECT
public:
    Connection(const PeerKey& peerKey, QObject* parent = nullptr);
    ~Connection() override;

    // The remote device, fixed when the connection is made.
    const PeerKey& peerKey() const { return _peerKey; }

    // Sends one packet.
    virtual void send(const QByteArray& packet) = 0;
    // Delivers data that arrived before the connection was made; nothing by
    // default.
    virtual void poll();
    virtual QUrl peerAddress() const = 0;
    // True for connections carried through another device; false by default.
    virtual bool indirect() const;

signals:
    // The bytes the transport has just sent or received.
    void sentBytes(quint64 bytes);
    void receivedBytes(quint64 bytes);

private:
    const PeerKey _peerKey;
};

} // namespace Packet
