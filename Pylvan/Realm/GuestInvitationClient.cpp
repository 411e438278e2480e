/*
 * Queues guest invitations and drains the queue towards one realm. The two invite methods differ
 * only in the JSON they build; sendInvitation queues it and then either drains at once or starts
 * the timer. The timeout and the realm's connection both lead to sendRequests, which empties the
 * queue without checking the connection again. _mutex guards only _queue; the timer is started
 * only on the client's thread.
 */
#include "Pylvan/Realm/GuestInvitationClient.h"

#include "Pylvan/Access/UnencryptedInvitation.h"
#include "Pylvan/Realm/Constants.h"
#include "Pylvan/Realm/Timer.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Hub.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>

namespace {

using InviteGuestUser = RPC::Catalogue::RealmService::InviteGuestUser;

} // namespace

Realm::GuestInvitationClient::Message::Message(const QJsonObject& request, const PeerKey& realmKey,
                                               RPC::Sender<GuestInvitationClient>* sender,
                                               const Promise<void>& promise)
    : request(request), realmKey(realmKey), sender(sender), promise(promise)
{
}

void Realm::GuestInvitationClient::Message::send() const
{
    // The callbacks capture this copy rather than the message, which sendRequests destroys soon
    // after send returns, possibly before the answer comes.
    const Promise<void> pending = promise;
    sender->send<InviteGuestUser>(
        realmKey, request, [pending] { pending.setResult(); },
        [pending](const Exception& e) { pending.setException(e); });
}

Realm::GuestInvitationClient::GuestInvitationClient(RPC::Hub& hub, const PeerKey& realmKey, QObject* parent,
                                                    Clock& clock)
    : QObject(parent), _realmKey(realmKey), _sender(hub, this), _hub(hub), _lease(hub.lease(realmKey)),
      _timer(clock.makeTimer(this))
{
    _timer->setSingleShot(true);
    connect(_timer, &Timer::timeout, this, &GuestInvitationClient::sendRequests);
    connect(&_hub, &Packet::Hub::connected, this, &GuestInvitationClient::onPeerConnected);
}

Realm::GuestInvitationClient::~GuestInvitationClient() = default;

QFuture<void> Realm::GuestInvitationClient::inviteGuestUser(const QString& name, const QString& email,
                                                            const QString& company, const QString& description,
                                                            const UnencryptedInvitation& invitation)
{
    return sendInvitation(QJsonObject{{"name", name},
                                      {"email", email},
                                      {"company", company},
                                      {"description", description},
                                      {"invitation", invitation.toBase64Encoded()}});
}

QFuture<void> Realm::GuestInvitationClient::reInviteGuestUser(const QString& email,
                                                              const UnencryptedInvitation& invitation)
{
    return sendInvitation(
        QJsonObject{{"reinvite", true}, {"email", email}, {"invitation", invitation.toBase64Encoded()}});
}

QFuture<void> Realm::GuestInvitationClient::sendInvitation(const QJsonObject& request)
{
    Promise<void> promise;
    {
        // The block ends before the connection check because sendRequests locks _mutex itself, and
        // a non-recursive QMutex locked twice by one thread deadlocks.
        QMutexLocker lock(&_mutex);
        _queue.append(Message(request, _realmKey, &_sender, promise));
    }
    // If the realm connects between this check and the start of the timer, the timeout still gets
    // the request sent.
    if (_hub.isConnectedTo(_realmKey))
        sendRequests();
    else
        retry();
    return promise.future();
}

int Realm::GuestInvitationClient::queued() const
{
    QMutexLocker lock(&_mutex);
    return _queue.size();
}

void Realm::GuestInvitationClient::sendRequests()
{
    if (QThread::currentThread() != thread()) {
        // Invoked by name, so sendRequests must stay a slot or otherwise invokable, under exactly
        // this name.
        QMetaObject::invokeMethod(this, "sendRequests", Qt::QueuedConnection);
        return;
    }
    for (;;) {
        std::optional<Message> message;
        {
            // Locked for one removal at a time and not during send, so other threads can keep
            // queueing meanwhile; a request appended before the queue is seen empty leaves in this
            // same pass.
            QMutexLocker lock(&_mutex);
            if (_queue.isEmpty())
                return;
            message.emplace(_queue.takeFirst());
        }
        message->send();
    }
}

void Realm::GuestInvitationClient::onPeerConnected(const PeerKey& peerKey)
{
    // An idle timer means no wait is under way, so a connection then triggers no sending from
    // here.
    if (peerKey != _realmKey || !_timer->isActive())
        return;
    _timer->stop();
    sendRequests();
}

void Realm::GuestInvitationClient::retry()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, "retry", Qt::QueuedConnection);
        return;
    }
    _timer->start(Constants::connectionWaitMs);
}
