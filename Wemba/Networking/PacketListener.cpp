/*
 * Gives the abstract listener an out-of-line destructor with no cleanup of its own.
 */
#include "Wemba/Networking/PacketListener.h"

Packet::Listener::~Listener() = default;
