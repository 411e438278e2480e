#pragma once

#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/PromiseBase.h"
#include "Wemba/Serialization/SerializationException.h"
#include "Wemba/Util/Promise.h"

#include <QFuture>
#include <QString>

#include <type_traits>

namespace RPC {

// A typed pending call: the caller waits on future(). Destroyed without an
// answer, it fails the future with "Canceled".
template <typename T>
class Promise : public PromiseBase {
public:
    Promise() : _promise(QStringLiteral("Canceled")) {}

    QFuture<T> future() const { return _promise.future(); }

    // Decodes the response; bytes that do not decode fail the future with the
    // decoding error. A void call succeeds whatever the bytes.
    void succeed(const QByteArray& response) override
    {
        if constexpr (std::is_void<T>::value) {
            Q_UNUSED(response);
            _promise.setResult();
        } else {
            try {
                _promise.setResult(Payload<T>::decode(response));
            } catch (const Serialization::Exception& e) {
                _promise.setException(e);
            }
        }
    }

    void fail(const Exception& error) override { _promise.setException(error); }

private:
    ::Promise<T> _promise;
};

} // namespace RPC
