/*
 * Supplies the defaults for a hub that keeps no arrival or answer times, and registers the filter
 * type once, so that protocolsUpdated can be delivered through queued connections.
 */
#include "Wemba/Networking/RPC/Hub.h"

#include <mutex>

RPC::Hub::Hub(QObject* parent) : Packet::Hub(parent), _trustedPeers(new TrustedPeers(this))
{
    static std::once_flag registered;
    std::call_once(registered, [] { qRegisterMetaType<RPC::Protocol::Filter>("Protocol::Filter"); });
}

RPC::Hub::~Hub() = default;

std::optional<std::chrono::steady_clock::time_point> RPC::Hub::lastReceivedFrom(const PeerKey&) const
{
    return std::nullopt;
}

std::optional<std::chrono::steady_clock::time_point> RPC::Hub::lastAnsweredBy(const PeerKey&) const
{
    return std::nullopt;
}

void RPC::Hub::answerBytesFrom(const PeerKey&, quint64) {}
