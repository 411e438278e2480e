/*
 * Decides whether a peer is trusted by asking a snapshot of sources that is replaced as a whole
 * and never edited in place. Readers copy the shared pointer and query outside the lock; writers
 * go through change, which copies, edits and swaps under the mutex and then queues a signal. A
 * timer, started by follow, compares the wanted routers with the last set seen, since their
 * changes do not pass through change.
 */
#include "Wemba/Networking/TrustedPeers.h"

#include "Wemba/Networking/PersistentPeerKeys.h"
#include "Wemba/Networking/Relay/WantedRouters.h"

#include <QMetaObject>
#include <QTimer>

TrustedPeers::TrustedPeers(QObject* parent)
    : QObject(parent), _sources(std::make_shared<const Sources>()), _routerCheck(new QTimer(this))
{
    _routerCheck->setInterval(routerCheckMs);
    connect(_routerCheck, &QTimer::timeout, this, &TrustedPeers::checkRouters);
}

TrustedPeers::~TrustedPeers() = default;

bool TrustedPeers::contains(const PeerKey& peer) const
{
    std::shared_ptr<const Sources> sources;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        sources = _sources;
    }
    if (sources->keys.contains(peer))
        return true;
    if (sources->persistentPeers && sources->persistentPeers->contains(peer))
        return true;
    if (sources->routers && sources->routers->routers().contains(peer))
        return true;
    return sources->test && sources->test(peer);
}

void TrustedPeers::insert(const PeerKey& key)
{
    change([&key](Sources& sources) { sources.keys.insert(key); });
}

void TrustedPeers::remove(const PeerKey& key)
{
    change([&key](Sources& sources) { sources.keys.remove(key); });
}

void TrustedPeers::follow(const PersistentPeerKeys& persistentPeers, const Relay::WantedRouters& routers)
{
    // Taken as the baseline before the timer starts, so the first check reports only what changed
    // since this call.
    _routers = routers.routers();
    change([&](Sources& sources) {
        sources.persistentPeers = &persistentPeers;
        sources.routers = &routers;
    });
    _routerCheck->start();
}

void TrustedPeers::setTest(Test test)
{
    change([&test](Sources& sources) { sources.test = std::move(test); });
}

void TrustedPeers::notifyChanged()
{
    // One emission for every change made before it runs.
    if (_changePending.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the emission, so that a change made by a connected slot queues
            // another signal instead of being lost.
            _changePending = false;
            emit changed();
        },
        Qt::QueuedConnection);
}

void TrustedPeers::change(const std::function<void(Sources&)>& edit)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto next = std::make_shared<Sources>(*_sources);
        // Runs with the mutex held, so an edit that called contains or change would deadlock.
        edit(*next);
        _sources = std::move(next);
    }
    notifyChanged();
}

void TrustedPeers::checkRouters()
{
    std::shared_ptr<const Sources> sources;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        sources = _sources;
    }
    if (!sources->routers)
        return;
    Set<PeerKey> routers = sources->routers->routers();
    if (routers == _routers)
        return;
    _routers = std::move(routers);
    notifyChanged();
}
