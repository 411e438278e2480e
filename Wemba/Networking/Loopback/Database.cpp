#include "Wemba/Networking/Loopback/Database.h"

#include "Wemba/Networking/Loopback/Listener.h"
#include "Wemba/Networking/Loopback/State.h"

#include <QMutexLocker>
#include <QThread>

namespace Loopback {

namespace {

// Made before main runs, so that nodes on any thread find one registry.
[[maybe_unused]] Database& early = Database::instance();

} // namespace

Database& Database::instance()
{
    static Database database;
    return database;
}

bool Database::add(const PeerKey& key, Listener* listener)
{
    QMutexLocker lock(&_mutex);
    return _listeners.emplace(key, listener).second;
}

void Database::remove(const PeerKey& key, const Listener* listener)
{
    QMutexLocker lock(&_mutex);
    const auto it = _listeners.find(key);
    if (it != _listeners.end() && it->second == listener)
        _listeners.erase(it);
}

bool Database::connect(const PeerKey& from, const PeerKey& to, const std::shared_ptr<State>& state, TimePoint now)
{
    QMutexLocker lock(&_mutex);
    const auto blocked = _blocks.find(std::make_pair(from, to));
    if (blocked != _blocks.end() && now < blocked->second)
        return false;
    const auto it = _listeners.find(to);
    if (it == _listeners.end())
        return false;
    Listener* listener = it->second;
    if (listener->thread() == QThread::currentThread()) {
        // A listener on this thread cannot go away before the call below.
        // The registry is released first: accepting builds a session, whose
        // signals may reach code that connects again.
        lock.unlock();
        listener->connectTo(from, state);
        return true;
    }
    // Under the lock, so that the listener is still registered, and alive,
    // while the call is queued.
    listener->queueConnectTo(from, state);
    return true;
}

void Database::block(const PeerKey& one, const PeerKey& other, TimePoint until)
{
    QMutexLocker lock(&_mutex);
    _blocks[std::make_pair(one, other)] = until;
    _blocks[std::make_pair(other, one)] = until;
}

} // namespace Loopback
