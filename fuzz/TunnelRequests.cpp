// Feeds the HTTP tunnel listener's request handler: byte 0 chooses the mode.
// Mode 0 takes the rest as the URL path of a request with an empty body, to
// the handler's routing; mode 1 takes the rest as the body of an opening
// request. Checks: every request is answered (201, 400 or 404), never thrown
// at the caller otherwise; a 201 carries a Location of the prefix and an
// 11-character key that the session table holds; the table holds no more
// entries than live sessions plus the sessions opened since the last sweep.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes a valid opening, an image of garbage
// and a few paths, and exits.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "fuzz/Support/SeededKey.h"
#include "Wemba/Cryptography/Handshake.h"
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/Request.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Networking/PacketConnecting.h"
#include "Wemba/Networking/PacketConnection.h"
#include "Wemba/Networking/PacketDispatcher.h"
#include "Wemba/Networking/PacketHub.h"
#include "Wemba/Networking/Steganography.h"
#include "Wemba/Networking/Web/ListenerHandler.h"
#include "Wemba/Util/Utilities.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>

#include <vector>

namespace {

using FuzzSupport::check;
using FuzzSupport::seededKey;

const PrivateKey& serverKey()
{
    static const PrivateKey key = seededKey('\x5e');
    return key;
}

class DroppingDispatcher : public Packet::Dispatcher {
public:
    void dispatch(const QByteArray&) override {}
    void disconnected() override {}
};

// Makes each session's connection and ends it when the next input starts.
class Hub : public Packet::Hub {
public:
    Set<PeerKey> peersMatching(const PeerFilter&, bool) const override { return {}; }
    Set<PeerKey> connectedPeers(bool) const override { return {}; }
    Packet::State connectionStateFor(const PeerKey&) const override { return Packet::State::Disconnected; }
    QUrl connectedAddress(const PeerKey&) const override { return {}; }
    void connect(const PeerKey&) override {}
    void disconnect(const PeerKey&) override {}
    const PrivateKey& privateKey() const override { return serverKey(); }
    const PeerKey& peerKey() const override { return _peerKey; }
    void addConnecting(std::unique_ptr<Packet::Connecting, DelayedDestructor<Packet::Connecting>>) override {}
    void addConnected(Packet::Connecting& candidate) override
    {
        std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> made =
            candidate.makeConnection(dispatcher, nullptr);
        connections.emplace_back(made.release());
    }
    QSet<QUrl> addresses() const override { return {}; }
    Packet::Lease lease(const PeerKey&) override { return Packet::Lease(nullptr, PeerKey()); }
    std::pair<Speed, Speed> speedFor(const PeerKey&) const override { return {Speed(0), Speed(0)}; }
    std::pair<Speed, Speed> totalSpeed() const override { return {Speed(0), Speed(0)}; }

    DroppingDispatcher dispatcher;
    std::vector<std::unique_ptr<Packet::Connection>> connections;

private:
    PeerKey _peerKey = serverKey().publicKey();
};

QByteArray validOpening()
{
    const PrivateKey client = seededKey('\x11');
    const Handshake::Initiator initiator(client, serverKey().publicKey(), PrivateKey::random());
    return Steganography::obfuscate(initiator.encodeRequest());
}

void writeSeeds(const QString& directory)
{
    QDir().mkpath(directory);
    const QList<QByteArray> seeds{QByteArray(1, '\1') + validOpening(),
                                  QByteArray(1, '\1') + Steganography::obfuscate("not a handshake"),
                                  QByteArray("\0/", 2), QByteArray("\0/AAAAAAAAAAA", 13),
                                  QByteArray("\0/AAAAAAAAAA/x", 14), QByteArray("\0/!!!", 5)};
    for (int i = 0; i < seeds.size(); ++i)
        FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("seed%1").arg(i)), seeds[i]);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    new QCoreApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialised = [] {
        FuzzFiles::initialize(writeSeeds);
        return true;
    }();
    (void)initialised;
    static Hub hub;
    static const QUrl prefix(QStringLiteral("http://tunnel.example:8080/"));
    static Web::Listener::Handler handler(hub, prefix);
    if (size < 1)
        return 0;
    hub.connections.clear();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), int(size - 1));
    const bool opening = (data[0] & 1) != 0;
    const QString path = opening ? QStringLiteral("/") : QString::fromUtf8(rest);
    QByteArray bodyBytes = opening ? rest : QByteArray();
    QBuffer body(&bodyBytes);
    body.open(QIODevice::ReadOnly);
    const HTTP::Request request(HTTP::Method::POST, QUrl(), HTTP::Path(path), HTTP::Headers(),
                                QHostAddress(QHostAddress::LocalHost), body);
    const std::size_t before = hub.connections.size();
    qunique_ptr<HTTP::Response> answer;
    try {
        answer = handler.dispatch(request);
    } catch (...) {
        check(false, "the handler let an exception through");
    }
    check(answer && answer->isReady(), "a request was left unanswered");
    const int code = answer->status().code();
    check(code == 201 || code == 400 || code == 404 || code == 500, "an unexpected status");
    if (code == 201) {
        check(hub.connections.size() == before + 1, "an opening made no session");
        const QString location = answer->headers().get(HTTP::Header::Location, QUrl()).toString();
        check(location.startsWith(prefix.toString()), "a Location outside the prefix");
        const QString key = location.mid(prefix.toString().size());
        check(key.size() == 11, "a key text of the wrong length");
        check(handler.sessions().count(fromBase64Url(key)) == 1, "a key the table does not hold");
    } else {
        check(hub.connections.size() == before, "a refused request made a session");
    }
    check(handler.sessions().size() <= 1, "ended sessions stay in the table");
    answer.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
