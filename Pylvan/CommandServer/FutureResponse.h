#pragma once

#include "Wemba/HTTP/BodyFailure.h"
#include "Wemba/HTTP/CollectingResponse.h"
#include "Wemba/HTTP/Handler.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QIODevice>
#include <QJsonDocument>

#include <functional>
#include <type_traits>
#include <utility>

namespace CommandServer {

namespace Detail {

template <typename T>
struct FinishingFunction {
    using type = std::function<HTTP::Response::Triplet(T)>;
};
template <>
struct FinishingFunction<void> {
    using type = std::function<HTTP::Response::Triplet()>;
};

} // namespace Detail

// The answer of a route that starts work finishing later. Once the whole
// request body has arrived it is parsed as JSON (an empty or malformed body
// becomes a null document, whose object is empty), the work function starts
// the work, and when its future finishes the finishing function makes the
// answer from the result, on the response's thread.
//
// Every failure is rendered by the handler that made the response: an
// HTTP::Error through its handleError, any exception of the Exception family
// (from the work function, the future or the finishing function) as 500
// titled by its message, a foreign one as 500. A declared body length above
// the handler's default maximum is answered 413 without reading.
//
//   return make_qunique<FutureResponse<void>>(request.body(), *this, work, finish);
template <typename T>
class FutureResponse : public HTTP::CollectingResponse {
public:
    using Work = std::function<QFuture<T>(const QJsonDocument&)>;
    using Finishing = typename Detail::FinishingFunction<T>::type;

    FutureResponse(QIODevice& body, const HTTP::Handler& handler, Work work, Finishing finishing,
                   QObject* parent = nullptr)
        : HTTP::CollectingResponse(body, handler, parent, HTTP::Handler::DefaultMaximumBodySize),
          _work(std::move(work)),
          _finishing(std::move(finishing))
    {
        QObject::connect(&_watcher, &QFutureWatcherBase::finished, this, [this] { futureFinished(); });
        start();
    }

    // Builds the answer from the watched future; nothing once ready.
    void futureFinished()
    {
        if (isReady())
            return;
        QFuture<T> future = _watcher.future();
        setValue(HTTP::answerFailure(handler(), [&] { return finish(future); }));
    }

private:
    void bodyCollected(const QByteArray& body) override
    {
        const QJsonDocument document = QJsonDocument::fromJson(body);
        QFuture<T> future;
        bool started = false;
        const Triplet failure = HTTP::answerFailure(handler(), [&] {
            future = _work(document);
            started = true;
            return Triplet();
        });
        if (!started) {
            setValue(failure);
            return;
        }
        _watcher.setFuture(future);
    }

    Triplet finish(QFuture<T>& future)
    {
        // Throws the exception the future failed with.
        future.waitForFinished();
        if constexpr (std::is_void<T>::value) {
            if (future.isCanceled())
                throw RuntimeException(QStringLiteral("Canceled"), {}, HERE);
            return _finishing();
        } else {
            if (future.isCanceled() || future.resultCount() == 0)
                throw RuntimeException(QStringLiteral("Canceled"), {}, HERE);
            return _finishing(future.result());
        }
    }

    Work _work;
    Finishing _finishing;
    QFutureWatcher<T> _watcher;
};

} // namespace CommandServer
