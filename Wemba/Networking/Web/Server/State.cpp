#include "Wemba/Networking/Web/Server/State.h"

#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Networking/PacketDispatcher.h"
#include "Wemba/Networking/Web/Constants.h"
#include "Wemba/Networking/Web/Server/ConnectionResponse.h"

#include <algorithm>

namespace Web {
namespace Server {

State::State(Packet::Dispatcher& dispatcher, const QUrl& sessionUrl, const QHostAddress& remote,
             Sponge encoderSponge, Sponge decoderSponge, AuthenticatedEncryption::Cipher cipher)
    : _dispatcher(dispatcher)
    , _sessionUrl(sessionUrl)
    , _remote(remote)
    , _inactivity(this)
    , _keepAlive(this)
    , _encoder(std::move(encoderSponge), cipher)
    , _decoder(std::move(decoderSponge), cipher)
{
    _inactivity.setObjectName(QStringLiteral("inactivity"));
    _keepAlive.setObjectName(QStringLiteral("keepalive"));
    connect(&_inactivity, &QTimer::timeout, this, &State::disconnected);
    _inactivity.start(inactivityInterval);
    connect(&_keepAlive, &QTimer::timeout, this, &State::sendKeepAlive);
    _keepAlive.start(keepAliveInterval);
}

State::~State()
{
    close();
}

void State::close()
{
    // Requests still held belong to their HTTP connections; none may call
    // back into this state, and the dispatcher hears nothing more.
    _closed = true;
    _inactivity.stop();
    _keepAlive.stop();
    for (ConnectionResponse* request : _reading)
        request->disconnect(this);
    for (ConnectionResponse* request : _pending)
        request->disconnect(this);
    _reading.clear();
    _pending.clear();
    _outgoing.clear();
}

qunique_ptr<HTTP::Response> State::handle(qunique_ptr<ConnectionResponse> request)
{
    if (_closed)
        return qunique_ptr<HTTP::Response>(request.release());
    _inactivity.start();
    ConnectionResponse* taken = request.get();
    connect(taken, &QObject::destroyed, this, &State::requestDestroyed);
    if (taken->phase() == ConnectionResponse::Read) {
        take(taken, taken->buffer());
    } else if (taken->phase() == ConnectionResponse::Reading) {
        _reading.insert(taken);
        connect(taken, &ConnectionResponse::doneReading, this,
                [this](ConnectionResponse* done, const QByteArray& body) {
                    _reading.erase(done);
                    take(done, body);
                });
    }
    return qunique_ptr<HTTP::Response>(request.release());
}

void State::take(ConnectionResponse* request, const QByteArray& body)
{
    _pending.push_back(request);
    addMessage(body);
}

void State::addMessage(const QByteArray& body)
{
    if (!body.isEmpty()) {
        try {
            const QByteArray message = _decoder.decode(body);
            if (message.isEmpty()) {
                LOG_NOTICE("Received empty message.");
                return;
            }
            if (message != keepAliveMessage)
                _dispatcher.dispatch(message);
        } catch (const Exception&) {
            _dispatcher.disconnected();
        }
        if (_closed)
            return;
    }
    drain();
    while (int(_pending.size()) > maximumHeldRequests) {
        LOG_NOTICE("Too many outstanding requests...");
        _pending.pop_front();
    }
}

void State::send(const QByteArray& message)
{
    _outgoing.push_back(message);
    drain();
    _keepAlive.start();
}

void State::drain()
{
    while (!_outgoing.empty() && !_pending.empty()) {
        QByteArray sealed;
        try {
            sealed = _encoder.encode(_outgoing.front());
        } catch (const Exception& e) {
            // The message can never be sealed: waiting would block every
            // message behind it.
            const QString message = e.message();
            LOG_NOTICE("Dropping a message that cannot be sealed: {message}", message);
            _outgoing.pop_front();
            _dispatcher.disconnected();
            if (_closed)
                return;
            continue;
        }
        _outgoing.pop_front();
        ConnectionResponse* request = _pending.front();
        _pending.pop_front();
        request->answer(sealed);
    }
}

void State::sendKeepAlive()
{
    send(keepAliveMessage);
}

void State::requestDestroyed(QObject* object)
{
    // The object is only a QObject by now: compare addresses.
    const auto same = [object](ConnectionResponse* request) { return static_cast<QObject*>(request) == object; };
    const auto reading = std::find_if(_reading.begin(), _reading.end(), same);
    if (reading != _reading.end()) {
        _reading.erase(reading);
        LOG_NOTICE("Destructed live request!");
        return;
    }
    const auto held = std::find_if(_pending.begin(), _pending.end(), same);
    if (held == _pending.end())
        return;
    _pending.erase(held);
    if (object->parent())
        LOG_NOTICE("Destructed live request!");
}

void State::disconnected()
{
    if (!_closed)
        _dispatcher.disconnected();
}

QUrl State::peerAddress() const
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(_remote.toString());
    return url;
}

} // namespace Server
} // namespace Web
