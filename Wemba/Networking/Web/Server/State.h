#pragma once

#include "Wemba/Networking/Web/Decoder.h"
#include "Wemba/Networking/Web/Encoder.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include <deque>
#include <set>

namespace HTTP {
class Response;
}
namespace Packet {
class Dispatcher;
}

namespace Web {
namespace Server {

class ConnectionResponse;

// One tunnel session on the accepting side: the client's requests are held
// open and answered, oldest first, with the messages waiting for the client,
// oldest first. Each request body carries at most one message. Lives on the
// hub's thread, a QObject child of its connection.
class State : public QObject {
    Q_OBJECT
public:
    State(Packet::Dispatcher& dispatcher, const QUrl& sessionUrl, const QHostAddress& remote,
          Sponge encoderSponge, Sponge decoderSponge, AuthenticatedEncryption::Cipher cipher);
    ~State() override;

    // Takes one request of the session; the HTTP server owns what it returns.
    qunique_ptr<HTTP::Response> handle(qunique_ptr<ConnectionResponse> request);
    // One complete request body: its message goes to the dispatcher (a
    // keepalive is dropped), then waiting messages answer held requests.
    void addMessage(const QByteArray& body);
    // Queues a message for the client and answers a held request with it if
    // one is held.
    void send(const QByteArray& message);
    // Answers held requests with waiting messages. A message that cannot be
    // sealed is dropped and the loss reported to the dispatcher.
    void drain();

    // The connection has ended: timers stop, held requests are left to their
    // HTTP connections and the dispatcher hears nothing more.
    void close();

    // "http://" and the client's address, whatever the listener publishes.
    QUrl peerAddress() const;
    const QUrl& sessionUrl() const { return _sessionUrl; }
    int heldRequests() const { return int(_pending.size()); }
    int waitingMessages() const { return int(_outgoing.size()); }

public slots:
    void sendKeepAlive();
    void requestDestroyed(QObject* object);
    // No request for a while: tells the dispatcher.
    void disconnected();

signals:
    void receivedBytes(quint64 bytes);
    void sentBytes(quint64 bytes);

private:
    void take(ConnectionResponse* request, const QByteArray& body);

    Packet::Dispatcher& _dispatcher;
    const QUrl _sessionUrl;
    const QHostAddress _remote;
    QTimer _inactivity;
    QTimer _keepAlive;
    Encoder _encoder;
    Decoder _decoder;
    std::set<ConnectionResponse*> _reading;
    std::deque<ConnectionResponse*> _pending;
    std::deque<QByteArray> _outgoing;
    bool _closed = false;
};

} // namespace Server
} // namespace Web
