// Feeds datagrams from many senders to the udp listener's uTP context, with
// libutp's clock moved by the input. The input is a run of operations, each
// an opcode byte followed by its arguments:
//   0, 1  datagram: a sender byte (address and port), a length byte, the bytes
//   2     advance the clock by (byte * 37) ms and run the time-outs
//   3     issue the deferred acknowledgements and run the event loop once
//         (candidates the hub drops are deleted, closing their sockets)
//   4     close the socket of one accepted candidate (as a failed handshake
//         does), picked by a byte
// Nothing is sent anywhere: the context's sender only counts. The sockets the
// listener keeps must stay within libutp's limit, and tearing it all down
// must leave nothing behind.
#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/NetworkMonitor.h"
#include "Wemba/Networking/PacketLease.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/Stream/Connecting.h"
#include "Wemba/Networking/UDP/Listener.h"
#include "Wemba/Networking/UDP/Socket.h"
#include "fuzz/Support/FuzzCheck.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QPointer>

#include <utp.h>

#include <vector>

using FuzzSupport::check;

namespace {

quint64 clockMs = 1000000;

uint64 fakeMilliseconds(utp_callback_arguments*)
{
    return clockMs;
}

uint64 fakeMicroseconds(utp_callback_arguments*)
{
    return clockMs * 1000;
}

uint64 countSend(utp_callback_arguments*)
{
    return 0;
}

// Keeps the accepted candidates so that the input can close them.
class KeepingHub : public RPC::Hub {
public:
    Set<PeerKey> peersMatching(const PeerFilter&, bool) const override { return {}; }
    Set<PeerKey> connectedPeers(bool) const override { return {}; }
    Packet::State connectionStateFor(const PeerKey&) const override { return Packet::State::Disconnected; }
    QUrl connectedAddress(const PeerKey&) const override { return {}; }
    void connect(const PeerKey&) override {}
    void disconnect(const PeerKey&) override {}
    const PrivateKey& privateKey() const override { return _key; }
    const PeerKey& peerKey() const override { return _peer; }
    void addConnecting(std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> candidate) override
    {
        candidates.push_back(QPointer<Packet::Connecting>(candidate.release()));
    }
    void addConnected(Packet::Connecting&) override {}
    QSet<QUrl> addresses() const override { return {}; }
    Packet::Lease lease(const PeerKey& peer) override { return Packet::Lease(_scoreboard, peer); }
    std::pair<Speed, Speed> speedFor(const PeerKey&) const override { return {Speed(0), Speed(0)}; }
    std::pair<Speed, Speed> totalSpeed() const override { return {Speed(0), Speed(0)}; }
    RPC::Connection* lookupConnection(const PeerKey&) override { return nullptr; }
    void sendTo(const PeerKey&, const QByteArray&, const QByteArray&, std::unique_ptr<RPC::PromiseBase>) override {}
    bool peerImplements(const PeerKey&, const QString&, const RPC::ProcedureIds&) const override { return false; }
    Set<PeerKey> peersImplementing(const QString&, const RPC::ProcedureIds&) const override { return {}; }

    // Owned by the listener (their parent); the pointers clear when it goes.
    std::vector<QPointer<Packet::Connecting>> candidates;

private:
    PrivateKey _key = PrivateKey::random();
    PeerKey _peer = _key.publicKey();
    std::shared_ptr<Packet::Lease::Scoreboard> _scoreboard = std::make_shared<Packet::Lease::Scoreboard>(*this);
};

struct World {
    KeepingHub hub;
    Set<PublicKey> trusted;
    NameClient names{hub, trusted, nullptr, new NetworkMonitor};
};

World* world = nullptr;

void drain()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    new QCoreApplication(*argc, *argv);
    // Nothing is logged: the buffer before the log is set up would keep every
    // warning about a datagram that is not uTP.
    Logging::init(Severity::Emergency, {});
    world = new World;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        UDP::Listener listener(QHostAddress::LocalHost, 0, false, true, world->names, world->hub, nullptr);
        utp_set_callback(listener.context(), UTP_GET_MILLISECONDS, &fakeMilliseconds);
        utp_set_callback(listener.context(), UTP_GET_MICROSECONDS, &fakeMicroseconds);
        utp_set_callback(listener.context(), UTP_SENDTO, &countSend);
        size_t at = 0;
        auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
        while (at < size) {
            switch (next() % 5) {
            case 0:
            case 1: {
                const uint8_t sender = next();
                const size_t length = std::min<size_t>(next(), size - at);
                const QByteArray datagram(reinterpret_cast<const char*>(data) + at, int(length));
                at += length;
                const QHostAddress host(sender & 0x80 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost);
                listener.process(datagram, host, quint16(40000 + (sender & 0x0f)));
                break;
            }
            case 2:
                clockMs += quint64(next()) * 37;
                listener.checkTimeouts();
                break;
            case 3:
                utp_issue_deferred_acks(listener.context());
                drain();
                break;
            default: {
                auto& candidates = world->hub.candidates;
                if (candidates.empty())
                    break;
                QPointer<Packet::Connecting> candidate = candidates[next() % candidates.size()];
                if (auto* stream = qobject_cast<Stream::Connecting*>(candidate.data())) {
                    if (Stream::Socket* socket = stream->socket())
                        socket->disconnect();
                }
                break;
            }
            }
            check(listener.socketCount() >= 0 && listener.socketCount() <= 3001, "Socket count out of bounds");
        }
        clockMs += 60000;
        listener.checkTimeouts();
        drain();
    }
    drain();
    world->hub.candidates.clear();
    return 0;
}
