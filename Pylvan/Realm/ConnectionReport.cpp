/*
 * Tracks each watched realm as Waiting, Connected or Warned and logs when it enters or leaves
 * Warned through a timer or hub event. A single-shot timer per realm turns Waiting into Warned,
 * and a lost connection turns Connected into Warned. Staying in Warned through the hub's retries
 * is what prevents repeated messages.
 */
#include "Pylvan/Realm/ConnectionReport.h"

#include "Pylvan/Realm/Database.h"
#include "Pylvan/Realm/Realm.h"
#include "Pylvan/Realm/Timer.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Networking/KnownPeer.h"
#include "Wemba/Networking/PacketHub.h"

namespace Realm {

// The log texts name both.
static_assert(ConnectionReport::unreachableMs == 15000, "the Warning says 15 s");
// The delay is in milliseconds and the constant in seconds: 300 * 1000 = 300000.
static_assert(KnownPeer::AddressBlock::maximumDelayMs == ConnectionReport::longestRetrySeconds * 1000,
              "the Warnings say 300 s");

ConnectionReport::ConnectionReport(Packet::Hub& hub, Database& realmDatabase, Clock& clock, QObject* parent)
    : QObject(parent), _hub(hub), _realmDatabase(realmDatabase), _clock(clock)
{
}

ConnectionReport::~ConnectionReport() = default;

void ConnectionReport::watch(const PeerKey& realmKey)
{
    // The first call creates the entry, Waiting and without a timer; later calls reuse both, so
    // the timeout is connected only once.
    Entry& entry = _realms[realmKey];
    if (!entry.timer) {
        entry.timer = _clock.makeTimer(this);
        entry.timer->setSingleShot(true);
        connect(entry.timer, &Timer::timeout, this, [this, realmKey] { unreachable(realmKey); });
    }
    if (_hub.isConnectedTo(realmKey)) {
        entry.state = State::Connected;
        entry.timer->stop();
        return;
    }
    // Warned is left alone, so watching a realm again during an outage gives no second Warning.
    if (entry.state == State::Connected)
        entry.state = State::Waiting;
    // A running timer is not restarted: watching again after 10 s still leaves 5 s, not another 15
    // s.
    if (entry.state == State::Waiting && !entry.timer->isActive())
        entry.timer->start(unreachableMs);
}

void ConnectionReport::connected(const PeerKey& peerKey, const QUrl& address)
{
    const auto it = _realms.find(peerKey);
    if (it == _realms.end())
        return;
    it->timer->stop();
    const bool warned = it->state == State::Warned;
    it->state = State::Connected;
    if (warned) {
        const QString name = nameOf(peerKey);
        const QString key = peerKey.encodeBase64();
        LOG_NOTICE("Connected to realm {name} ({key}) again, at {address}", name, key, address);
    }
}

void ConnectionReport::disconnected(const PeerKey& peerKey)
{
    const auto it = _realms.find(peerKey);
    // While Waiting, the timer decides about the Warning; while Warned, it has been given already.
    if (it == _realms.end() || it->state != State::Connected)
        return;
    it->state = State::Warned;
    const QString name = nameOf(peerKey);
    const QString key = peerKey.encodeBase64();
    LOG_WARNING("Lost the connection to realm {name} ({key}): its session ended. The device reconnects by itself, "
                "waiting up to 300 s between attempts",
                name, key);
}

void ConnectionReport::unreachable(const PeerKey& realmKey)
{
    const auto it = _realms.find(realmKey);
    // The hub is asked as well, because its connected event is queued and may not have arrived
    // when the timer fires.
    if (it == _realms.end() || it->state != State::Waiting || _hub.isConnectedTo(realmKey))
        return;
    it->state = State::Warned;
    const QString name = nameOf(realmKey);
    const QString key = realmKey.encodeBase64();
    LOG_WARNING("Cannot reach realm {name} ({key}): no connection within 15 s. The device keeps trying, waiting up "
                "to 300 s between attempts",
                name, key);
}

QString ConnectionReport::nameOf(const PeerKey& realmKey) const
{
    if (const std::optional<std::reference_wrapper<Realm>> realm = _realmDatabase.realm(realmKey))
        return realm->get().name();
    return {};
}

} // namespace Realm
