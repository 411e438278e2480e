/*
 * Defines the handler's virtual destructor out of line, in one place.
 */
#include "Wemba/Networking/RPC/Handler.h"

RPC::Protocol::Handler::~Handler() = default;
