/*
 * Defines the virtual destructor through which connectors can be deleted as their base.
 */
#include "Wemba/Networking/PacketConnector.h"

#include "Wemba/Networking/PacketConnecting.h"

Packet::Connector::~Connector() = default;
