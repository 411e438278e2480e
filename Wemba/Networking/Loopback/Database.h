#pragma once

#include "Wemba/Cryptography/PeerKey.h"

#include <QMutex>

#include <chrono>
#include <map>
#include <memory>
#include <utility>

namespace Loopback {

class Listener;
struct State;

// The one registry of the simulated network in the process: the listener of
// each node's key and the pairs of nodes that may not connect for a while.
// Usable from any thread.
class Database {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static Database& instance();

    // Registers the node's listener unless the key has one already; true
    // when it was registered.
    bool add(const PeerKey& key, Listener* listener);
    // Removes the key's registration if it is this listener's.
    void remove(const PeerKey& key, const Listener* listener);

    // Asks the listener of to to accept a connection from from on the shared
    // state: directly when it lives on the calling thread, else queued to
    // its thread. False, with nothing asked, when to has no listener or from
    // may not connect to it at now.
    bool connect(const PeerKey& from, const PeerKey& to, const std::shared_ptr<State>& state, TimePoint now);

    // Neither node may connect to the other before until; replaces earlier
    // blocks of the pair.
    void block(const PeerKey& one, const PeerKey& other, TimePoint until);

private:
    Database() = default;

    QMutex _mutex;
    std::map<PeerKey, Listener*> _listeners;
    std::map<std::pair<PeerKey, PeerKey>, TimePoint> _blocks;
};

} // namespace Loopback
