#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QByteArray>
#include <QObject>

#include <memory>

namespace Packet {

class Connection;
class Dispatcher;

// A candidate connection to one device: an outgoing attempt or an accepted
// incoming socket, running the transport's handshake. It ends exactly once,
// with succeeded or failed; one destroyed while pending emits failed.
// Both signals are emitted on the candidate's own thread and reach their
// receivers directly.
class Connecting : public QObject {
    Q_OBJECT
public:
    enum Status : int {
        Pending = 0,
        Succeeded = 1,
        Failed = 2,
    };

    explicit Connecting(QObject* parent = nullptr);
    ~Connecting() override;

    // The connection that now carries the handshake's socket and keys,
    // delivering packets to the dispatcher. Called at most once, after
    // succeeded.
    virtual std::unique_ptr<Connection, DelayedDestructor<Connection>> makeConnection(Dispatcher& dispatcher,
                                                                                      QObject* parent) = 0;
    // 0: other is this candidate; 1: this one supersedes other, a pending
    // attempt to the same device; -1: it does not, and other goes on.
    virtual int compare(const Connecting& other) const = 0;
    // The session identifier both ends of the handshake hold.
    virtual QByteArray session() const = 0;
    // The remote device; for an incoming candidate the key the handshake proved.
    virtual PeerKey peerKey() const = 0;

    int status() const { return _status; }

signals:
    void succeeded(Packet::Connecting& candidate);
    void failed(Packet::Connecting& candidate);

private:
    int _status = Pending;
};

} // namespace Packet
