// Drives the two listeners a stranger can reach, the TCP listener (stream
// handshakes) and the HTTP tunnel's listener, on 127.0.0.1 with up to 16
// scripted clients at once. The input is a script of one-byte steps, some
// with an argument byte or bytes of their own:
//   0 s    open client s % 16 to the TCP listener (closing what was there)
//   1 s    the same to the HTTP listener
//   2 s n  send the next n + 1 input bytes through client s
//   3 s n  send the first n * 4 bytes of a canned message: a genuine
//          handshake request to the TCP listener, then the input's next byte
//          picks an HTTP request head (small, huge or chunked body, pipelined,
//          an opening of the tunnel) for the HTTP one
//   4 s    close client s
//   5 s    reset client s (linger 0)
//   6 s    shut client s for writing
//   7 n    let the listeners run; move their clock n * 500 ms forward
// Checks: nothing crashes or leaks; once every client has gone and the clock
// has passed every deadline, the TCP listener holds no pending handshake and
// the process holds no more descriptors than before the input.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/RecordingHub.h"
#include "fuzz/Support/SeededKey.h"
#include "tests/Wemba/Networking/Support/ManualClock.h"

#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/Model/Set.h"
#include "Wemba/Networking/NameClient.h"
#include "Wemba/Networking/NetworkMonitor.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/Stream/Timer.h"
#include "Wemba/Networking/TCP/Listener.h"
#include "Wemba/Networking/Web/Listener.h"

#include <QCoreApplication>
#include <QDir>
#include <QThreadPool>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace {

using FuzzSupport::check;

// Keeps every candidate until it ends, and makes an RPC session of each that
// succeeds, as the daemon's hub does.
class Hub : public FuzzSupport::RecordingHub {
public:
    using FuzzSupport::RecordingHub::RecordingHub;

    ~Hub() override { _pending.clear(); }

    void addConnecting(std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>> candidate) override
    {
        if (!candidate)
            return;
        Packet::Connecting* raw = candidate.get();
        _pending[raw] = std::move(candidate);
        QObject::connect(raw, &Packet::Connecting::succeeded, this, [this](Packet::Connecting& done) {
            if (!_pending.count(&done))
                return;
            addConnected(done);
            _pending.erase(&done);
        });
        QObject::connect(raw, &Packet::Connecting::failed, this,
                         [this](Packet::Connecting& done) { _pending.erase(&done); });
    }

private:
    std::map<Packet::Connecting*, std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>>
        _pending;
};

const PrivateKey& listenerKey()
{
    static const PrivateKey key = FuzzSupport::seededKey('\x17');
    return key;
}

const PrivateKey& clientKey()
{
    static const PrivateKey key = FuzzSupport::seededKey('\x29');
    return key;
}

struct World {
    QThreadPool pool;
    RPC::Protocol::Map map{pool};
    Hub hub{listenerKey(), map};
    Set<PublicKey> trusted;
    NameClient nameClient{hub, trusted, nullptr, new NetworkMonitor};
    ManualClock clock;
    TCP::Listener tcp{QHostAddress(QHostAddress::LocalHost), {}, false, 0, false, nameClient, hub, nullptr,
                      clock.factory()};
    Web::Listener http{QHostAddress(QHostAddress::LocalHost), 0, QStringLiteral("127.0.0.1"), 0,
                       QStringLiteral("/t/"), false, hub};
    QByteArray handshake;

    World()
    {
        http.setTimerFactory(clock.factory());
        Handshake::Initiator initiator(clientKey(), listenerKey().publicKey(), FuzzSupport::seededKey('\x3b'));
        handshake = initiator.encodeRequest();
    }
};

World& world()
{
    static World* instance = new World;
    return *instance;
}

const std::array<QByteArray, 6>& httpHeads()
{
    static const std::array<QByteArray, 6> heads{
        QByteArray("GET /t/AAAA HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
        QByteArray("POST /t/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20\r\n\r\n01234567890123456789"),
        QByteArray("POST /t/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000\r\n\r\n"),
        QByteArray("POST /t/ HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nffffff\r\n"),
        QByteArray("GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\n"),
        QByteArray("POST /t/AAAAAAAAAAA HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200000\r\n\r\nBM"),
    };
    return heads;
}

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System | QDir::NoDotAndDotDot).size());
}

void run(int rounds)
{
    for (int i = 0; i < rounds; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A raw client socket; connecting never waits (the kernel completes it before
// the listener accepts).
class Client {
public:
    explicit Client(quint16 port)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (_fd < 0)
            return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    ~Client()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // What the kernel takes at once; what is read back is thrown away.
    void send(const QByteArray& bytes)
    {
        drain();
        if (_fd >= 0 && !bytes.isEmpty())
            ::send(_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    void reset()
    {
        const linger hard{1, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    void shutWrite() { ::shutdown(_fd, SHUT_WR); }
    void drain()
    {
        char buffer[4096];
        while (_fd >= 0 && ::recv(_fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }

private:
    int _fd = -1;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    FuzzFiles::quietLog();
    if (sodium_init() < 0)
        std::abort();
    new QCoreApplication(*argc, *argv);
    // One honest round first: what the process opens once and keeps (the TLS
    // library, the event dispatcher's own) is not counted against an input.
    World& w = world();
    {
        Client tcp(w.tcp.port());
        Client http(w.http.port());
        run(4);
        tcp.send(w.handshake);
        http.send(httpHeads()[0]);
        run(8);
    }
    for (int round = 0; round < 8; ++round) {
        run(2);
        w.clock.advance(61000);
        w.hub.sessions.clear();
        w.hub.ended.clear();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& w = world();
    run(4);
    const int before = openDescriptors();
    {
        std::array<std::unique_ptr<Client>, 16> clients;
        std::array<bool, 16> toTcp{};
        size_t at = 0;
        const auto next = [&]() -> int { return at < size ? data[at++] : 0; };
        for (int steps = 0; at < size && steps < 256; ++steps) {
            const int op = next() % 8;
            const int slot = next() % 16;
            Client* client = clients[size_t(slot)].get();
            switch (op) {
            case 0:
            case 1:
                clients[size_t(slot)].reset();
                toTcp[size_t(slot)] = op == 0;
                clients[size_t(slot)] = std::make_unique<Client>(op == 0 ? w.tcp.port() : w.http.port());
                break;
            case 2: {
                const int length = next() + 1;
                const size_t end = std::min(size, at + size_t(length));
                if (client)
                    client->send(QByteArray(reinterpret_cast<const char*>(data + at), int(end - at)));
                at = end;
                break;
            }
            case 3: {
                const int length = next() * 4;
                if (!client)
                    break;
                if (toTcp[size_t(slot)])
                    client->send(w.handshake.left(length));
                else
                    client->send(httpHeads()[size_t(next()) % httpHeads().size()].left(length));
                break;
            }
            case 4:
                clients[size_t(slot)].reset();
                break;
            case 5:
                if (client) {
                    client->reset();
                    clients[size_t(slot)].reset();
                }
                break;
            case 6:
                if (client)
                    client->shutWrite();
                break;
            default:
                run(2);
                w.clock.advance(qint64(slot) * 500);
                break;
            }
            run(1);
        }
    }
    // Every client has gone: whatever they left ends by itself or with the
    // deadlines, and takes its descriptors along.
    for (int round = 0; round < 200 && (w.tcp.pending() > 0 || openDescriptors() > before); ++round) {
        run(2);
        w.clock.advance(61000);
        w.hub.sessions.clear();
        w.hub.clearSent();
        w.hub.ended.clear();
        run(2);
    }
    check(w.tcp.pending() == 0, "a handshake is still pending after its deadline");
    check(openDescriptors() <= before, "descriptors are still held after every client has gone");
    return 0;
}
