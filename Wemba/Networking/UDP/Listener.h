#pragma once

#include "Wemba/Networking/PacketListener.h"
#include "Wemba/Networking/UDP/DatagramBatch.h"

#include <QHash>
#include <QSocketNotifier>
#include <QHostAddress>
#include <QTimer>
#include <QUdpSocket>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <vector>

struct UTPSocket;
struct struct_utp_context;

class NameClient;

namespace Packet {
class Hub;
}

namespace UDP {

class Socket;

// The "udp" transport's end of the network: one UDP socket and one uTP
// context. Pumps datagrams into the context, drives its time-outs after
// every write and at least every 500 ms, every 5 ms while datagrams come and
// go and for a second after (so that a lost packet goes again within a few
// round trips, not after a turn of the idle pump), accepts incoming uTP
// connections as stream candidates for the hub and publishes the device's
// udp addresses.
// Everything, libutp's callbacks included, runs on the listener's thread.
// The listener must outlive every socket made in its context.
//
// Under a flood the listener costs a bounded share of its thread: it reads at
// most readBatch datagrams per turn of the event loop (a train of one
// sender's datagrams that the system hands over together counts as one), and
// it bounds the incoming connections being set up (accepted, handshake not
// yet ended): at most setupsPerSource from one source address, further SYNs
// from it are refused; at most setupsInAll in all, and a SYN beyond them
// makes a set-up that has not received a byte yet give way, the oldest of the
// source that holds the most (a SYN-only flood from many sources cannot lock
// honest peers out until the handshake deadline, nor push out a peer's one
// set-up before its first bytes arrive), or is refused when every set-up has
// received data. The warning for a datagram that is not uTP is rate-limited
// per sender.
//
// Datagrams are read in batches (recvmmsg, trains cut apart), and the
// datagrams libutp sends during one turn of the event loop leave together
// (sendmmsg, runs segmented), in order, when the turn ends, when a batch is
// full, or when the listener is destroyed; those a full send buffer holds
// back leave once the socket is writable again.
class Listener : public Packet::Listener {
    Q_OBJECT
public:
    // Milliseconds between two runs of libutp's time-outs at the latest.
    static constexpr int timeoutInterval = 500;
    // The same while datagrams come and go, and for busyPeriod
    // milliseconds after the last one (longer than libutp's shortest
    // retransmission time-out).
    static constexpr int busyTimeoutInterval = 5;
    static constexpr int busyPeriod = 1500;
    // The UDP socket's receive and send buffers asked of the system.
    static constexpr int socketBufferBytes = 4 * 1024 * 1024;
    // Datagrams read per turn of the event loop; the rest wait for the next.
    static constexpr int readBatch = 64;
    // Incoming connections being set up from one source address.
    static constexpr int setupsPerSource = 4;
    // Incoming connections being set up in all.
    static constexpr int setupsInAll = 256;

    // Binds (address, port); when that fails, throws ConfigurationException
    // "Could not bind to port P" with forcePort, else binds a port the system
    // chooses. Without listening, incoming uTP connections are refused and no
    // address is published; outgoing ones still work.
    Listener(const QHostAddress& address, quint16 port, bool forcePort, bool listening, const NameClient& names,
             Packet::Hub& hub, QObject* parent);
    ~Listener() override;

    // One "udp" URL per local address with this port, with the path
    // "/host/port" of the device's public address when that is a udp one.
    QSet<QUrl> addresses() const override;

    bool isListening() const { return _listening; }
    quint16 port() const;
    // Queues a datagram to (host, port) behind those already queued; one to
    // a host of neither IPv4 nor IPv6 is dropped.
    void sendLowLevel(const QByteArray& datagram, const QHostAddress& host, quint16 port);
    // Queues libutp's datagram to its socket address (IPv4 or IPv6; any other
    // family is dropped). It leaves at the end of the turn at the latest.
    void sendTo(const unsigned char* data, size_t size, const struct sockaddr* address, unsigned int length);
    // Sends every queued datagram now, or as many as the socket takes; the
    // rest leave, in order, once it is writable.
    void flushDatagrams();
    // Datagrams queued for the end of the turn.
    int queuedDatagrams() const { return _outgoing.pending(); }
    // System calls made to send, and datagrams sent.
    quint64 sendCalls() const { return _outgoing.sendCalls(); }
    quint64 datagramsSent() const { return _outgoing.datagramsSent(); }
    // Starts a uTP connection to (address, port) whose reports go to socket;
    // null for an address that is neither IPv4 nor IPv6.
    UTPSocket* connect(const QHostAddress& address, quint16 port, Socket& socket);
    // Hands one datagram from (host, port) to libutp; false (and a warning)
    // when it was not uTP. Does not issue the deferred acknowledgements.
    bool process(const QByteArray& datagram, const QHostAddress& host, quint16 port);
    // Closes the handle: at once, or from the event loop when called inside
    // one of libutp's callbacks. A handle libutp frees before that is
    // forgotten.
    void close(UTPSocket* handle);

    // libutp's context, for tests that drive its clock.
    struct_utp_context* context() const { return _context; }
    // uTP sockets that exist in the context.
    int socketCount() const { return _sockets; }
    const QTimer& timeoutTimer() const { return *_timer; }

    // Sends the acknowledgements libutp deferred (they leave at the end of
    // the turn), unless inside one of its callbacks or a read, which issues
    // them when done.
    void issueDeferredAcks();
    // Runs libutp's time-outs now, or from the event loop when inside one of
    // its callbacks, and restarts the timer.
    void checkTimeouts();
    // Reads at most readBatch pending datagrams (or trains) with one system
    // call, then issues the deferred acknowledgements and sends what that
    // made libutp send. The socket reports the rest on the next turn.
    void readyRead();
    // Datagrams read from the socket so far; may be asked from any thread.
    quint64 datagramsRead() const { return _datagramsRead.load(std::memory_order_relaxed); }
    // System calls made to read datagrams.
    quint64 readCalls() const { return _readCalls; }

    // Incoming connections being set up, in all and from one address.
    int setups() const { return int(_setups.size()); }
    int setupsFrom(const QHostAddress& source) const { return _setupsBySource.value(source); }

    // From the context's callbacks.
    void accept(UTPSocket* handle);
    // Whether a SYN from the address is refused; may make an old set-up give
    // way.
    bool refuses(const QHostAddress& source);
    // The socket received bytes.
    void heard(UTPSocket* handle);
    void enterCallback() { ++_callbackDepth; }
    void leaveCallback() { --_callbackDepth; }
    void created() { ++_sockets; }
    void destroying(UTPSocket* handle);

private:
    struct Setup {
        UTPSocket* handle;
        QHostAddress source;
        bool heard = false;
    };

    void closePending();
    bool process(const char* datagram, int size, const QHostAddress& host, quint16 port);
    // The sender's address as libutp is given it: IPv4-mapped addresses as
    // IPv4, no flow or scope.
    bool process(const char* datagram, int size, const sockaddr_storage& sender, socklen_t length);
    // A datagram, or a train of one sender's datagrams of one size (the
    // last may be shorter), as read.
    struct Carried {
        QByteArray bytes;
        sockaddr_storage sender{};
        socklen_t length = 0;
        // The train's datagram size; 0 for a single datagram.
        size_t segment = 0;
    };

    // Hands at most readBatch datagrams to libutp: first those carried over
    // from an earlier turn, then what one read of the socket brings; what
    // does not fit waits for the next turn. How many it handed over.
    int readBatchNow();
    // Reads up to `budget` datagrams or trains with one system call and
    // hands them over within the budget, carrying the rest.
    int readSocket(int& budget);
    // Hands the datagrams of `bytes` to libutp while the budget lasts; how
    // many bytes it used.
    size_t handOver(const char* bytes, size_t total, const Carried& from, int& budget);
    // Runs the time-out timer at the interval that fits the traffic.
    void restartTimer();
    // Forgets the set-up (once; later calls do nothing).
    void release(quint64 id);

    QUdpSocket* _socket;
    // Reports the socket readable; null when it never bound.
    QSocketNotifier* _notifier = nullptr;
    // Reports it writable while a full send buffer holds datagrams back.
    QSocketNotifier* _writable = nullptr;
    struct_utp_context* _context;
    QTimer* _timer;
    Packet::Hub& _hub;
    bool _listening;
    const NameClient& _names;
    int _callbackDepth = 0;
    int _sockets = 0;
    bool _checkQueued = false;
    // Handles to close once libutp has returned.
    std::vector<UTPSocket*> _closing;
    // Incoming connections being set up, by number, oldest first.
    std::map<quint64, Setup> _setups;
    QHash<UTPSocket*, quint64> _setupOfHandle;
    QHash<QHostAddress, int> _setupsBySource;
    // Where received datagrams are read to, once for all.
    std::unique_ptr<char[]> _batchBuffer;
    std::vector<char> _batchControls;
    std::vector<sockaddr_storage> _batchSenders;
    std::vector<struct iovec> _batchPieces;
    std::vector<struct mmsghdr> _batchMessages;
    // Datagrams read but not handed over yet, oldest first.
    std::deque<Carried> _carried;
    bool _readQueued = false;
    quint64 _readCalls = 0;
    // A stream's datagrams come from one peer: the last sender's text is
    // kept rather than made again for every datagram.
    sockaddr_storage _lastSender{};
    QString _lastSenderText;
    bool _lastSenderKnown = false;
    // Datagrams to send at the end of the turn.
    DatagramBatch _outgoing;
    bool _flushQueued = false;
    // Reads under way, which send what they queued when done.
    int _holding = 0;
    // Datagrams queued and read when the pump last looked, and when it last
    // saw them change.
    quint64 _trafficSeen = 0;
    std::chrono::steady_clock::time_point _lastTraffic;
    quint64 _datagramsQueued = 0;
    quint64 _nextSetup = 0;
    std::atomic<quint64> _datagramsRead{0};
};

} // namespace UDP
