#include "Wemba/HTTP/FutureResponse.h"

#include "Wemba/HTTP/BodyFailure.h"
#include "Wemba/HTTP/Handler.h"

namespace HTTP {

FutureResponse::FutureResponse(QIODevice& body, const Handler& handler,
                               std::function<QFuture<Triplet>(const QByteArray&)> function, QObject* parent,
                               qint64 maximumBodySize)
    : Response(parent), _body(body), _handler(handler), _function(std::move(function))
{
    connect(&_watcher, &QFutureWatcher<Triplet>::finished, this, &FutureResponse::futureFinished);
    if (bodyTooLarge(body, maximumBodySize)) {
        _called = true;
        setValue(tooLargeAnswer(handler, maximumBodySize));
        return;
    }
    onDataAvailable();
    if (!_called)
        connect(&_body, &QIODevice::readyRead, this, &FutureResponse::onDataAvailable);
}

void FutureResponse::onDataAvailable()
{
    if (_called || isReady())
        return;
    const qint64 available = _body.bytesAvailable();
    if (available > 0)
        _collected += _body.read(qMin(available, _body.size() - _collected.size()));
    if (_collected.size() < _body.size())
        return;
    _called = true;
    QByteArray collected;
    collected.swap(_collected);
    disconnect(&_body, nullptr, this, nullptr);
    QFuture<Triplet> future;
    const Triplet failure = answerFailure(_handler, [&] {
        future = _function(collected);
        // Never used: a successful call answers through the future.
        return Triplet(Status(-1), {}, {});
    });
    if (failure.status.code() != -1) {
        setValue(failure);
        return;
    }
    _watcher.setFuture(future);
}

void FutureResponse::futureFinished()
{
    if (isReady())
        return;
    QFuture<Triplet> future = _watcher.future();
    setValue(answerFailure(_handler, [&] {
        if (future.resultCount() == 0) {
            // Throws the exception the future failed with, if any.
            future.waitForFinished();
            throw Status::InternalServerError(QStringLiteral("The answer was canceled"), {});
        }
        return future.result();
    }));
}

} // namespace HTTP
