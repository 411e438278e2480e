/*
 * Supplies the defaults for transports: poll does nothing and a connection counts as direct.
 */
#include "Wemba/Networking/PacketConnection.h"

Packet::Connection::Connection(const PeerKey& peerKey, QObject* parent) : QObject(parent), _peerKey(peerKey) {}

Packet::Connection::~Connection() = default;

void Packet::Connection::poll() {}

bool Packet::Connection::indirect() const { return false; }
