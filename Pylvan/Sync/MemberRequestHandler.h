#pragma once

#include "Pylvan/Sync/SyncRequestLimits.h"
#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/RemoteLogScope.h"
#include "Wemba/Networking/RPC/Connection.h"
#include "Wemba/Networking/RPC/Handler.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Serialization/SerializationException.h"

#include <QByteArray>
#include <QFuture>
#include <QFutureInterface>
#include <QThreadPool>
#include <QtConcurrent>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

// Serves a store procedure P of the synchronization server so that a device
// that may not synchronize the project learns nothing and costs little: the
// project's name is read from a bounded prefix of the request
// (SyncRequestLimits::projectName) and checked on the dispatching thread.
// A caller that is not admitted gets, at once and on that thread, what the
// operation answers to a request holding only that name (the refusal the
// operation gives an unknown project, an inactive one or a non-member);
// the rest of its bytes are never decoded. An admitted caller's request is
// decoded within SyncRequestLimits' bounds and served: on the pool for a
// pool operation (which returns the response), or on the dispatching thread
// for one that returns the future of the encoded response itself. Log lines
// of the operation count against the caller's share on every thread (the
// dispatching thread's RemoteLogScope goes along to the pool).
//
//   map.insert(ListKeys::identifier(), MemberRequestHandler<ListKeys>::onPool(pool, admit,
//       [this](const PeerKey& remote, const ListKeysRequest& request) { return listKeys(remote, request); }));
template <typename P>
class MemberRequestHandler : public RPC::Protocol::Handler {
public:
    using Request = typename P::RequestType;
    using Response = typename P::ResponseType;
    // Whether the remote may synchronize the project of that name.
    using Admit = std::function<bool(const PeerKey&, const QByteArray&)>;
    // An operation that answers with its response.
    using Operation = std::function<Response(const PeerKey&, const Request&)>;
    // An operation that answers with the future of its encoded response.
    using FutureOperation = std::function<QFuture<QByteArray>(const PeerKey&, const Request&)>;

    static std::unique_ptr<MemberRequestHandler> onPool(QThreadPool& pool, Admit admit, Operation operation)
    {
        auto shared = std::make_shared<const Operation>(std::move(operation));
        FutureOperation refuse = [shared](const PeerKey& remote, const Request& request) {
            return answered([&] { return RPC::Payload<Response>::encode((*shared)(remote, request)); });
        };
        FutureOperation serve = [&pool, shared](const PeerKey& remote, const Request& request) {
            const RemoteLogScope* scope = RemoteLogScope::current();
            const QString source = scope ? scope->source() : QString();
            return QtConcurrent::run(&pool, [shared, remote, request, source]() -> QByteArray {
                std::optional<RemoteLogScope> carried;
                if (!source.isNull())
                    carried.emplace(source);
                return RPC::Payload<Response>::encode((*shared)(remote, request));
            });
        };
        return std::unique_ptr<MemberRequestHandler>(
            new MemberRequestHandler(std::move(admit), std::move(refuse), std::move(serve)));
    }

    static std::unique_ptr<MemberRequestHandler> inlineFuture(Admit admit, FutureOperation operation)
    {
        FutureOperation refuse = [operation](const PeerKey& remote, const Request& request) {
            try {
                return operation(remote, request);
            } catch (const Exception& e) {
                return failed(e);
            }
        };
        return std::unique_ptr<MemberRequestHandler>(
            new MemberRequestHandler(std::move(admit), std::move(refuse), std::move(operation)));
    }

    QFuture<QByteArray> dispatch(RPC::Connection& connection, const QByteArray& request) override
    {
        const std::optional<QByteArray> name =
            SyncRequestLimits::projectName(request, std::is_same<Request, GetValueRequest>::value);
        if (!name) {
            // The decoder's own refusal, from the bytes that hold no name.
            (void)RPC::Payload<Request>::decode(request.left(SyncRequestLimits::maxProjectNamePrefix));
            throw Serialization::Exception("Could not deserialize ModelObject", {}, HERE);
        }
        const PeerKey remote = connection.peerKey();
        if (!_admit(remote, *name))
            return _refuse(remote, SyncRequestLimits::nameOnly<Request>(*name));
        return _serve(remote, SyncRequestLimits::decode<Request>(request));
    }

private:
    MemberRequestHandler(Admit admit, FutureOperation refuse, FutureOperation serve)
        : _admit(std::move(admit)), _refuse(std::move(refuse)), _serve(std::move(serve))
    {
    }

    // The finished future of what make returns, or of its failure.
    template <typename Make>
    static QFuture<QByteArray> answered(Make make)
    {
        try {
            QFutureInterface<QByteArray> answer;
            answer.reportStarted();
            const QByteArray bytes = make();
            answer.reportResult(bytes);
            answer.reportFinished();
            return answer.future();
        } catch (const Exception& e) {
            return failed(e);
        }
    }

    static QFuture<QByteArray> failed(const Exception& e)
    {
        QFutureInterface<QByteArray> answer;
        answer.reportStarted();
        answer.reportException(e);
        answer.reportFinished();
        return answer.future();
    }

    Admit _admit;
    FutureOperation _refuse;
    FutureOperation _serve;
};
