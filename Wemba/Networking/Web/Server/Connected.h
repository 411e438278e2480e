#pragma once

#include "Wemba/Cryptography/AuthenticatedEncryption.h"
#include "Wemba/Cryptography/Sponge.h"
#include "Wemba/Networking/PacketConnecting.h"

#include <QHostAddress>
#include <QUrl>

#include <map>
#include <memory>
#include <optional>

namespace Web {
namespace Server {

class State;

// The accepting side's candidate of one new tunnel session: complete when
// built, from a handshake that already succeeded. The hub takes it through
// addConnected while the opening request is answered.
class Connected : public Packet::Connecting {
    Q_OBJECT
public:
    using SessionTable = std::map<QByteArray, std::weak_ptr<State>>;

    Connected(const QUrl& sessionUrl, const PeerKey& peer, Sponge encoderSponge, Sponge decoderSponge,
              const QByteArray& session, std::optional<AuthenticatedEncryption::Cipher> cipher,
              const QByteArray& response, const QHostAddress& remote, SessionTable& sessions,
              const QByteArray& key, QObject* parent = nullptr);
    ~Connected() override;

    // The session's connection; its state enters the session table under the
    // key unless an entry already holds the key.
    std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> makeConnection(
        Packet::Dispatcher& dispatcher, QObject* parent) override;
    // Always -1.
    int compare(const Packet::Connecting& other) const override;
    QByteArray session() const override { return _session; }
    PeerKey peerKey() const override { return _peer; }

private:
    const QUrl _sessionUrl;
    const PeerKey _peer;
    Sponge _encoderSponge;
    Sponge _decoderSponge;
    const QByteArray _session;
    const std::optional<AuthenticatedEncryption::Cipher> _cipher;
    const QByteArray _response;
    const QHostAddress _remote;
    SessionTable* _sessions;
    const QByteArray _key;
};

} // namespace Server
} // namespace Web
