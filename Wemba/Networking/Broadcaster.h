#pragma once

#include "Wemba/Networking/CertificateListener.h"
#include "Wemba/Networking/SourceRateLimiter.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QTimer>

#include <atomic>
#include <functional>

class QUdpSocket;

// Finds devices on the local network without any server: announces the own
// certificate by UDP broadcast on port 12299, stores every valid certificate
// it hears there, and answers announcements with the own certificate (one
// answer per batch of pending datagrams, at most one per 200 ms; answers are
// never answered). It reads at most readBatch datagrams per turn of the event
// loop, so that a flood leaves timers, other sockets and signals their turn,
// and what an undecodable datagram makes it log is rate-limited per sender.
//
// Signature checks are rate-limited per sender address and in all
// (perSourceRate, totalRate; the state of at most maxSources senders is
// held): a certificate no fresher than what the database knows of its key
// costs none and is not counted, one beyond the limits is dropped unchecked.
// A device announces a new certificate at most a few times a minute, so that
// an honest announcer is heard beside a flooding one. A datagram whose
// certificate could not be stored for its size is dropped before decoding.
//
// A datagram is an 8-byte prefix telling announcement from reply, then the
// certificate in Bix without type identifier, at most 65535 bytes in all.
// Announcements follow the first own certificate at once, then after 200,
// 1000, 5000 and 25000 ms, then every 60000 ms. Lives on the database's
// thread.
class Broadcaster : public CertificateListener {
    Q_OBJECT
public:
    static constexpr quint16 port = 12299;
    static constexpr int maxDatagramSize = 65535;
    static constexpr int prefixSize = 8;
    static constexpr int minimumIntervalMs = 200;
    static constexpr int maximumIntervalMs = 60000;
    // Datagrams read per turn of the event loop: each may cost a decoding
    // and a signature check, and announcements are few.
    static constexpr int readBatch = 16;
    // Signature checks per sender: ten at once, then one per six seconds.
    static constexpr SourceRateLimiter::Rate perSourceRate{10, 6000};
    // Signature checks of all senders: a hundred at once, then fifty a second.
    static constexpr SourceRateLimiter::Rate totalRate{100, 20};
    static constexpr std::size_t maxSources = 4096;

    // The broadcast address of every address entry of every interface, in
    // the interfaces' order; entries without one (IPv6) are left out.
    using BroadcastAddresses = std::function<QList<QHostAddress>()>;
    // Writes one datagram; the number of bytes written, -1 on error.
    using Writer = std::function<qint64(const QByteArray& datagram, const QHostAddress& address, quint16 port)>;

    static const QByteArray& announcePrefix();
    static const QByteArray& replyPrefix();

    // Binds the port (shared) on every address; when that fails it logs
    // Notice "Could not bind udp broadcast port." and only sends. Starts no
    // timer. Without addresses or writer, the host's interfaces and the
    // socket are used.
    Broadcaster(CertificateDatabase& database, const PeerKey& ownKey, BroadcastAddresses addresses = {},
                Writer writer = {});

    // The own certificate as the database holds it; empty while there is none.
    PeerCertificate cert() const;
    const QTimer& timer() const { return _timer; }

    // Sends prefix + certificate to every broadcast address and restarts the
    // timer with the interval, or with its current one for -1. A certificate
    // too large for one datagram is not sent and leaves the timer alone.
    void sendPeerCertificate(const QByteArray& prefix, const PeerCertificate& certificate, qint64 interval);

    // Handles one received datagram: stores a valid certificate it carries
    // in the database when it is fresher than what the database knows and
    // the limiter admits its check. True when it was an announcement whose
    // certificate was stored or is the one held, which deserves an answer.
    static bool receive(CertificateDatabase& database, SourceRateLimiter& limiter, const QByteArray& datagram,
                        const QHostAddress& sender);

    // The broadcast addresses of the host's interfaces that can broadcast
    // (never the loopback interface).
    static QList<QHostAddress> hostBroadcastAddresses();

public slots:
    // Announces at once when the certificate is the own one.
    void certificateUpdated(const PeerCertificate& certificate) override;
    // The periodic announcement; stretches the interval fivefold, within
    // 200 and 60000 ms.
    void sendBroadcastDatagram();
    // Reads at most readBatch pending datagrams, then answers once when one
    // asked for it: at once, or when 200 ms have passed since the last answer.
    void readBroadcastDatagram();
    void socketError(QAbstractSocket::SocketError error);

public:
    // Datagrams read from the socket so far; may be asked from any thread.
    quint64 datagramsRead() const { return _datagramsRead.load(std::memory_order_relaxed); }

private:
    void reply();

    QUdpSocket* _socket;
    QTimer _timer;
    // Runs the answer that was due too soon after the last one.
    QTimer _replyTimer;
    QElapsedTimer _lastReply;
    const PeerKey _ownKey;
    BroadcastAddresses _addresses;
    Writer _writer;
    SourceRateLimiter _checks;
    std::atomic<quint64> _datagramsRead{0};
};
