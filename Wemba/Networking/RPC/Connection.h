#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Networking/PacketState.h"
#include "Wemba/Networking/RPC/Direction.h"

#include <QByteArray>
#include <QObject>
#include <QUrl>

#include <memory>

namespace RPC {

class PromiseBase;

// One device as the target of calls: a session, or the keeper of a device's
// sessions.
class Connection : public QObject {
    Q_OBJECT
public:
    explicit Connection(QObject* parent = nullptr);
    ~Connection() override;

    virtual const PeerKey& peerKey() const = 0;
    // The connection that carries calls now: a session itself, a keeper its
    // current session or null.
    virtual Connection* resolve() = 0;
    // Sends the call; the connection owns the promise from here on.
    virtual void send(const QByteArray& procedureId, const QByteArray& payload,
                      std::unique_ptr<PromiseBase> promise) = 0;
    virtual Packet::State state() const = 0;
    virtual QUrl peerAddress() const = 0;

signals:
    // requestKey names one exchange: the session identifier and the tag.
    void logRequest(const PeerKey& peer, RPC::Direction direction, const QByteArray& requestKey,
                    const QByteArray& procedureId);
    void logResponse(const PeerKey& peer, RPC::Direction direction, const QByteArray& requestKey, bool success);
    void sentBytes(quint64 bytes);
    void receivedBytes(quint64 bytes);
};

} // namespace RPC

Q_DECLARE_METATYPE(RPC::Connection*)
