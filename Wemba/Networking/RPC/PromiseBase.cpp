#include "Wemba/Networking/RPC/PromiseBase.h"

#include <mutex>

RPC::PromiseBase::PromiseBase()
{
    // Lets a raw pointer to a promise cross a queued call.
    static std::once_flag registered;
    std::call_once(registered, [] { qRegisterMetaType<RPC::PromiseBase*>("RPC::PromiseBase*"); });
}

RPC::PromiseBase::~PromiseBase() = default;
