/*
 * Defines the virtual destructor that lets sessions be deleted as dispatchers.
 */
#include "Wemba/Networking/PacketDispatcher.h"

Packet::Dispatcher::~Dispatcher() = default;
