#include "Wemba/Networking/Web/Server/Connected.h"

#include "Wemba/Networking/Web/Server/Connection.h"
#include "Wemba/Networking/Web/Server/State.h"

namespace Web {
namespace Server {

Connected::Connected(const QUrl& sessionUrl, const PeerKey& peer, Sponge encoderSponge, Sponge decoderSponge,
                     const QByteArray& session, std::optional<AuthenticatedEncryption::Cipher> cipher,
                     const QByteArray& response, const QHostAddress& remote, SessionTable& sessions,
                     const QByteArray& key, QObject* parent)
    : Packet::Connecting(parent)
    , _sessionUrl(sessionUrl)
    , _peer(peer)
    , _encoderSponge(std::move(encoderSponge))
    , _decoderSponge(std::move(decoderSponge))
    , _session(session)
    , _cipher(cipher)
    , _response(response)
    , _remote(remote)
    , _sessions(&sessions)
    , _key(key)
{
}

Connected::~Connected() = default;

std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> Connected::makeConnection(
    Packet::Dispatcher& dispatcher, QObject* parent)
{
    const AuthenticatedEncryption::Cipher cipher = _cipher.value_or(AuthenticatedEncryption::Cipher(0));
    std::shared_ptr<State> state(new State(dispatcher, _sessionUrl, _remote, std::move(_encoderSponge),
                                           std::move(_decoderSponge), cipher),
                                 DelayedDestructor<State>());
    _sessions->emplace(_key, state);
    return std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>>(
        new Connection(std::move(state), peerKey(), parent));
}

int Connected::compare(const Packet::Connecting&) const
{
    return -1;
}

} // namespace Server
} // namespace Web
