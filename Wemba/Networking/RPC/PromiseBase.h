#pragma once

#include <QByteArray>
#include <QMetaType>

class Exception;

namespace RPC {

// The untyped end of one pending outgoing call. At most one of succeed and
// fail is called, once. Owned through std::unique_ptr: by the caller, then
// the hub, then the session's table of pending calls.
class PromiseBase {
public:
    PromiseBase();
    PromiseBase(const PromiseBase&) = delete;
    PromiseBase& operator=(const PromiseBase&) = delete;

    // The encoded response arrived.
    virtual void succeed(const QByteArray& response) = 0;
    virtual void fail(const Exception& error) = 0;
    virtual ~PromiseBase();
};

} // namespace RPC

Q_DECLARE_METATYPE(RPC::PromiseBase*)
