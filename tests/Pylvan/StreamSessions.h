#pragma once

// Stream sessions that a test's peers open to a daemon's TCP port, one for
// each key, over sockets of the test's own kind (one that paces or cuts what
// it sends).
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Networking/PacketDispatcher.h"
#include "Wemba/Networking/Stream/Connection.h"
#include "Wemba/Networking/Stream/Initiator.h"
#include "Wemba/Networking/Support/EventLoop.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QHostAddress>

#include <cstdio>
#include <memory>
#include <vector>

namespace DaemonSupport {

using StreamSocketPtr = std::unique_ptr<Stream::Socket, DelayedDestructor<Stream::Socket>>;
using ConnectionPtr = std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>>;

// Dials the daemon on the loopback port once for each key, with `atOnce`
// handshakes pending at a time, and makes a connection of each session, all
// with the one dispatcher. The sockets, which the connections own, are added
// to `sockets` in the keys' order. None when a handshake does not succeed
// within 120 s.
template <typename SocketType>
std::vector<ConnectionPtr> dialSessions(const PeerKey& daemon, quint16 port, const std::vector<PrivateKey>& keys,
                                        Packet::Dispatcher& dispatcher, std::vector<SocketType*>& sockets, int atOnce)
{
    std::vector<std::unique_ptr<Stream::Initiator>> initiators;
    const int sessions = int(keys.size());
    for (int i = 0; i < sessions; ++i) {
        auto* socket = new SocketType(QHostAddress::LocalHost, port);
        sockets.push_back(socket);
        initiators.push_back(
            std::make_unique<Stream::Initiator>(StreamSocketPtr(socket), keys[i], daemon, false, nullptr));
        if ((i + 1) % atOnce != 0 && i + 1 != sessions)
            continue;
        if (!pumpUntil(
                [&] {
                    for (const auto& initiator : initiators)
                        if (initiator->status() != Packet::Connecting::Succeeded)
                            return false;
                    return true;
                },
                120000))
            return {};
    }
    std::vector<ConnectionPtr> connections;
    for (const auto& initiator : initiators) {
        connections.push_back(initiator->makeConnection(dispatcher, nullptr));
        connections.back()->poll();
    }
    return connections;
}

// Keys of devices of their own, one for each of `count` sessions.
inline std::vector<PrivateKey> randomKeys(int count)
{
    std::vector<PrivateKey> keys;
    for (int i = 0; i < count; ++i)
        keys.push_back(PrivateKey::random());
    return keys;
}

// Prints "sent <sessions>", then every `intervalMs` how many of the sessions
// are still open ("open <n>", the disconnects counted by their dispatcher),
// until the process is killed.
[[noreturn]] inline void reportOpenSessions(int sessions, const int& disconnects, int intervalMs)
{
    std::printf("sent %d\n", sessions);
    std::fflush(stdout);
    for (;;) {
        pumpUntil([] { return false; }, intervalMs);
        std::printf("open %d\n", sessions - disconnects);
        std::fflush(stdout);
    }
}

} // namespace DaemonSupport
