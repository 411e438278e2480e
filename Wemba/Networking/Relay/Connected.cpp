/*
 * Turns a handshake that the called device has already completed into a packet connection.
 * makeConnection builds a channel from the handshake's sponges, registers it with the client under
 * the router's identifier and passes the strong reference on to the new connection.
 */
#include "Wemba/Networking/Relay/Connected.h"

#include "Wemba/Networking/Relay/Channel.h"
#include "Wemba/Networking/Relay/Client.h"
#include "Wemba/Networking/Relay/Connection.h"
#include "Wemba/Networking/Relay/Initiator.h"

namespace Relay {

Connected::Connected(Client& client, Handshake::Result result, const QByteArray& identifier, const PeerKey& router,
                     QObject* parent)
    : Packet::Connecting(parent), _client(&client), _result(std::move(result)), _identifier(identifier), _router(router)
{
}

Connected::~Connected() = default;

std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>> Connected::makeConnection(
    Packet::Dispatcher& dispatcher, QObject* parent)
{
    // A second channel would take over the identifier's entry in the client's table, and the
    // router's polls would no longer reach the first.
    if (_made)
        return nullptr;
    _made = true;
    // Without a cipher in the result, value 0 is used. Initiator::makeConnection has the same
    // fallback; the two must stay equal for both ends to read each other's packets.
    const AuthenticatedEncryption::Cipher cipher = _result.cipher.value_or(AuthenticatedEncryption::Cipher(0));
    auto made = std::make_unique<Channel>(peerKey(), _identifier, dispatcher, _result.sendSponge,
                                          _result.receiveSponge, cipher);
    std::shared_ptr<Channel> channel = _client->addConnection(_identifier, std::move(made));
    return std::unique_ptr<Packet::Connection, DelayedDestructor<Packet::Connection>>(
        new Connection(peerKey(), _router, std::move(channel), _client->firstPollMs(), parent));
}

int Connected::compare(const Packet::Connecting& other) const
{
    // The other end's attempt may already have made this device's session
    // with the router count: dropping it would leave that route unpolled.
    return dynamic_cast<const Initiator*>(&other) ? -1 : 1;
}

} // namespace Relay
