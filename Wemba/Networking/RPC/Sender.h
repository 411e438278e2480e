#pragma once

#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/RPC/PromiseBase.h"
#include "Wemba/Serialization/SerializationException.h"

#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace RPC {

// Sends calls for an owner object that lives on the hub's thread and takes
// the answers as calls of its member functions, on the hub's thread:
//
//   class NameClient : public QObject {
//       RPC::Sender<NameClient> _sender{hub, this};
//       void onAddress(const NameResponse& response);
//       void onError(const Exception& e);
//       void ask(const PeerKey& server) { _sender.send<GetAddress>(server, NameRequest(), &NameClient::onAddress, &NameClient::onError); }
//   };
//
// Once the sender is destroyed, no answer reaches the owner.
template <typename Owner>
class Sender {
public:
    // One call made through a sender. Exactly one outcome is delivered:
    // the response, the failure, or, when it is destroyed unanswered,
    // RuntimeException "RPC was cancelled" (to the failure callable).
    template <typename Response, typename Success, typename Failure>
    class FakePromise : public PromiseBase {
    public:
        FakePromise(Success success, Failure failure, Owner* owner, std::weak_ptr<int> token)
            : _success(std::move(success)), _failure(std::move(failure)), _owner(owner), _token(std::move(token))
        {
        }

        ~FakePromise() override
        {
            if (_done.exchange(true))
                return;
            const RuntimeException cancelled(QStringLiteral("RPC was cancelled"), {}, HERE);
            try {
                deliverFailure(cancelled);
            } catch (...) {
                LOG_ERROR("Failure handler of a cancelled call has thrown");
            }
        }

        void succeed(const QByteArray& response) override
        {
            if (_done.exchange(true))
                return;
            const std::shared_ptr<int> alive = _token.lock();
            if (!alive)
                return;
            if constexpr (std::is_void<Response>::value) {
                Q_UNUSED(response);
                if constexpr (std::is_member_function_pointer<Success>::value)
                    std::invoke(_success, _owner);
                else
                    std::invoke(_success);
            } else {
                std::optional<Response> value;
                try {
                    value.emplace(Payload<Response>::decode(response));
                } catch (const Serialization::Exception& e) {
                    deliverFailure(e);
                    return;
                }
                if constexpr (std::is_member_function_pointer<Success>::value)
                    std::invoke(_success, _owner, *value);
                else
                    std::invoke(_success, *value);
            }
        }

        void fail(const Exception& error) override
        {
            if (_done.exchange(true))
                return;
            deliverFailure(error);
        }

    private:
        void deliverFailure(const Exception& error)
        {
            if (!_token.lock())
                return;
            if constexpr (std::is_member_function_pointer<Failure>::value)
                std::invoke(_failure, _owner, error);
            else
                std::invoke(_failure, error);
        }

        Success _success;
        Failure _failure;
        Owner* _owner;
        std::weak_ptr<int> _token;
        std::atomic<bool> _done{false};
    };

    Sender(Hub& hub, Owner* owner) : _hub(hub), _owner(owner), _token(std::make_shared<int>(0)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Calls P on the device; success is the owner's member function that
    // takes the response (nothing for void), or a callable taking the same,
    // which runs only while the sender lives. Failures go nowhere.
    template <typename P, typename Success>
    void send(const PeerKey& peer, const typename P::RequestType& request, Success success)
    {
        send<P>(peer, request, success, [](const Exception&) {});
    }

    // The same; failure is a callable taking const Exception&, or a member
    // function of the owner taking it.
    template <typename P, typename Success, typename Failure>
    void send(const PeerKey& peer, const typename P::RequestType& request, Success success, Failure failure)
    {
        using Promise = FakePromise<typename P::ResponseType, Success, Failure>;
        auto promise = std::make_unique<Promise>(success, std::move(failure), _owner, std::weak_ptr<int>(_token));
        _hub.sendTo(peer, P::identifierBytes(), Payload<typename P::RequestType>::encode(request), std::move(promise));
    }

private:
    Hub& _hub;
    Owner* _owner;
    std::shared_ptr<int> _token;
};

} // namespace RPC
