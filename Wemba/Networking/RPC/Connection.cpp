/*
 * The first connection made registers, once per process, the types that let a connection pointer
 * and a direction travel in queued calls.
 */
#include "Wemba/Networking/RPC/Connection.h"

#include "Wemba/Networking/RPC/PromiseBase.h"

#include <mutex>

RPC::Connection::Connection(QObject* parent) : QObject(parent)
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        qRegisterMetaType<RPC::Connection*>("RPC::Connection*");
        qRegisterMetaType<RPC::Direction>("Direction");
    });
}

RPC::Connection::~Connection() = default;
