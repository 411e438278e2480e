#include "Wemba/Networking/RPC/Hub.h"

#include <mutex>

RPC::Hub::Hub(QObject* parent) : Packet::Hub(parent)
{
    static std::once_flag registered;
    std::call_once(registered, [] { qRegisterMetaType<RPC::Protocol::Filter>("Protocol::Filter"); });
}

RPC::Hub::~Hub() = default;
