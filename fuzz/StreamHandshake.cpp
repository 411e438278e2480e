// Feeds an accepting stream candidate what a stranger may send before the
// handshake completes, cut into chunks at fuzzed places: random bytes, a
// genuine request with a fuzzed tail, or a request whose length field claims
// a fuzzed payload size, followed by fuzzed bytes. Whatever arrives, a
// pending candidate never holds more than 64 KiB, a genuine request succeeds
// with exactly one response, and the bytes after it become the connection's.
#include "Support/FuzzCheck.h"
#include "Support/FuzzFiles.h"

#include "Wemba/Cryptography/Constants.h"
#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Networking/PacketDispatcher.h"
#include "Wemba/Networking/PacketConnection.h"
#include "Wemba/Networking/Stream/Receiver.h"
#include "Wemba/Networking/Stream/Socket.h"

#include <QtEndian>

#include <sodium.h>

namespace {

// Time never passes during one input.
class StillTimer : public Stream::Timer {
public:
    using Stream::Timer::Timer;
    void start(int) override { _active = true; }
    void stop() override { _active = false; }
    bool isActive() const override { return _active; }

private:
    bool _active = false;
};

class RecordingSocket : public Stream::Socket {
public:
    RecordingSocket()
        : Stream::Socket(nullptr, [](QObject* parent) -> Stream::Timer* { return new StillTimer(parent); })
    {
    }
    void send(const QByteArray& bytes) override { writes.append(bytes); }
    void disconnect() override
    {
        closed = true;
        disconnected();
    }
    QUrl peerAddress() const override { return QUrl(); }
    quint16 localPort() const override { return 0; }
    int compare(const Stream::Socket&) const override { return 1; }
    void deliver(const QByteArray& bytes) { receivedData(bytes); }

    QList<QByteArray> writes;
    bool closed = false;
};

class CountingDispatcher : public Packet::Dispatcher {
public:
    void dispatch(const QByteArray&) override { ++packets; }
    void disconnected() override {}
    int packets = 0;
};

PrivateKey keyFromSeed(unsigned char seedByte)
{
    unsigned char seed[crypto_sign_SEEDBYTES];
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    ByteArray secretKey(crypto_sign_SECRETKEYBYTES);
    for (unsigned char& byte : seed)
        byte = seedByte;
    crypto_sign_seed_keypair(publicKey, secretKey.uchar(), seed);
    return PrivateKey(secretKey);
}

PrivateKey firstKey()
{
    FuzzFiles::quietLog();
    if (sodium_init() < 0)
        std::abort();
    return keyFromSeed(1);
}

struct Keys {
    Keys() : receiver(firstKey()), initiator(keyFromSeed(2)), ephemeral(keyFromSeed(3)) {}

    // A request head whose encrypted length field announces payloadSize.
    QByteArray claimingHead(quint16 payloadSize) const
    {
        Sponge transcript(QByteArray(), true);
        const ByteArray first = ephemeral.sharedSecret(receiver.publicKey());
        transcript.absorb(first.uchar(), unsigned(first.size()));
        const QByteArray encryptedStatic =
            SymmetricKey(transcript).encrypt(SymmetricKey::noNonce, initiator.publicKey().encode(), 0);
        const ByteArray second = initiator.sharedSecret(receiver.publicKey());
        transcript.absorb(second.uchar(), unsigned(second.size()));
        QByteArray length(2, '\0');
        qToBigEndian(payloadSize, length.data());
        return ephemeral.publicKey().encode() + encryptedStatic
               + SymmetricKey(transcript).encrypt(QByteArray(Cryptography::Constants::handshakeRequestLabel, 4),
                                                  length, 0);
    }

    PrivateKey receiver;
    PrivateKey initiator;
    PrivateKey ephemeral;
};

} // namespace

// Input: mode byte, then a chunk plan (count, then per chunk a size byte and
// a repeat byte), then the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Keys keys;
    if (size < 2)
        return 0;
    const int mode = data[0] % 3;
    const int chunks = data[1] % 16;
    size_t at = 2;
    std::vector<std::pair<int, int>> plan;
    for (int i = 0; i < chunks && at + 1 < size; ++i, at += 2)
        plan.emplace_back(data[at] + 1, data[at + 1] % 64 + 1);
    QByteArray body(reinterpret_cast<const char*>(data + at), int(size - at));

    QByteArray request;
    if (mode == 1) {
        request = Handshake::Initiator(keys.initiator, keys.receiver.publicKey(), keys.ephemeral).encodeRequest();
    } else if (mode == 2 && body.size() >= 2) {
        request = keys.claimingHead(qFromBigEndian<quint16>(body.constData()));
        body.remove(0, 2);
    }
    // Repeats stretch the body, so that a short input can pass the cap.
    QByteArray stream = request;
    int taken = 0;
    for (const auto& [chunkSize, repeat] : plan) {
        const QByteArray piece = body.mid(taken, chunkSize);
        taken += chunkSize;
        for (int i = 0; i < repeat && stream.size() < 200000; ++i)
            stream += piece;
    }
    stream += body.mid(taken);

    auto socket = new RecordingSocket;
    {
        Stream::Receiver receiver(std::unique_ptr<Stream::Socket, DelayedDestructor<Stream::Socket>>(socket),
                                  keys.receiver, nullptr);
        int delivered = 0;
        size_t step = 0;
        while (delivered < stream.size() && !socket->closed) {
            const int chunk = plan.empty() ? stream.size() : plan[step++ % plan.size()].first * 17;
            socket->deliver(stream.mid(delivered, chunk));
            delivered = qMin(stream.size(), delivered + chunk);
            if (receiver.status() == Packet::Connecting::Pending && !socket->closed)
                FuzzSupport::check(delivered <= Stream::Connecting::maximumHandshakeBytes,
                                   "a pending candidate holds more than the cap");
        }
        if (mode == 1 && delivered >= request.size()) {
            FuzzSupport::check(receiver.status() == Packet::Connecting::Succeeded, "a genuine request failed");
            FuzzSupport::check(socket->writes.size() == 1, "not exactly one response");
            FuzzSupport::check(receiver.session().size() == 8, "session identifier");
            // The tail becomes the connection's first bytes; it is garbage
            // for the decoder, which must cope.
            CountingDispatcher dispatcher;
            auto connection = receiver.makeConnection(dispatcher, nullptr);
            connection->poll();
            delete connection.release();
        }
        if (receiver.status() == Packet::Connecting::Succeeded && mode != 1)
            FuzzSupport::check(false, "a forged request succeeded");
    }
    // The candidate hands its socket to deleteLater; no event loop runs here.
    delete socket;
    return 0;
}
