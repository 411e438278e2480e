/*
 * Defines the destructor of the abstract server base out of line.
 */
#include "Wemba/Networking/RPC/Server.h"

RPC::Server::~Server() = default;
