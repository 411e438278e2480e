/*
 * Turns a direct call, a connection event or a timeout into at most one remote call. All three end
 * in send, which moves the step from Waiting to Sent when the realm is connected, or to Finished
 * when the wait has run out; after that, further calls do nothing. Once the request is out,
 * onAnswer and onFailure settle the promise; on a timeout send does it itself.
 */
#include "Pylvan/Realm/AddressBookClient.h"

#include "Pylvan/Realm/Constants.h"
#include "Pylvan/Realm/Timer.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Serialization/Serialization.h"
#include "Wemba/Serialization/SerializationException.h"

namespace {

// The procedure with its answer taken as bytes, so that its size is known
// before it is parsed.
using GetAddressBookBytes =
    RPC::Procedure<QJsonObject, QByteArray, RPC::Catalogue::RealmService::GetAddressBookV2Id>;

} // namespace

Realm::AddressBookClient::AddressBookClient(RPC::Hub& hub, const PeerKey& realmKey, QObject* parent, Clock& clock)
    : QObject(parent), _sender(hub, this), _hub(hub), _realmKey(realmKey), _timer(clock.makeTimer(this))
{
    _timer->setSingleShot(true);
    connect(_timer, &Timer::timeout, this, [this] { send(true); });
    connect(&_hub, &Packet::Hub::connected, this, &AddressBookClient::onPeerConnected);
    // The connected handler and the lease are in place before the first attempt, so a realm that
    // connects after that attempt's check still reaches onPeerConnected.
    _lease = _hub.lease(_realmKey);
    sendRequest();
}

Realm::AddressBookClient::~AddressBookClient() = default;

void Realm::AddressBookClient::sendRequest()
{
    send(false);
}

void Realm::AddressBookClient::onPeerConnected(const PeerKey& peerKey)
{
    // An inactive timer means that no request is waiting for the connection.
    if (peerKey != _realmKey || !_timer->isActive())
        return;
    _timer->stop();
    send(false);
}

void Realm::AddressBookClient::send(bool timedOut)
{
    if (_step != Step::Waiting)
        return;
    if (_hub.isConnectedTo(_realmKey)) {
        _step = Step::Sent;
        _timer->stop();
        _sender.send<GetAddressBookBytes>(_realmKey, QJsonObject{{"version", 2}}, &AddressBookClient::onAnswer,
                                          &AddressBookClient::onFailure);
        return;
    }
    // A repeated sendRequest leaves a running timer alone, so it cannot extend the wait.
    if (!timedOut) {
        if (!_timer->isActive())
            _timer->start(Constants::connectionWaitMs);
        return;
    }
    _step = Step::Finished;
    _promise.setException(RuntimeException(QStringLiteral("Failed to connect to Realm"), {}, HERE));
}

void Realm::AddressBookClient::onAnswer(const QByteArray& answer)
{
    if (answer.size() > Constants::maxAddressBookBytes) {
        const int size = answer.size();
        onFailure(RuntimeException(QStringLiteral("Address book answer is too large"), {{QStringLiteral("size"), QString::number(size)}}, HERE));
        return;
    }
    QJsonObject book;
    try {
        book = Serialization::For<QJsonObject>::decode(answer);
    } catch (const Exception& e) {
        onFailure(e);
        return;
    }
    _promise.setResult(book);
}

void Realm::AddressBookClient::onFailure(const Exception& e)
{
    // The future gets a new RuntimeException with the message alone; details such as the size
    // attached in onAnswer are dropped.
    LOG_VERBOSE("Failed to get addressbook.", e.message());
    _promise.setException(RuntimeException(e.message(), {}, HERE));
}
