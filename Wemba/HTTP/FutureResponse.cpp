/*
 * Answers from the complete body through a future: bodyCollected starts the work and hands its
 * future to the watcher, whose finished signal leads to futureFinished, where the result or the
 * failure becomes the answer.
 */
#include "Wemba/HTTP/FutureResponse.h"

#include "Wemba/HTTP/BodyFailure.h"

namespace HTTP {

FutureResponse::FutureResponse(QIODevice& body, const Handler& handler,
                               std::function<QFuture<Triplet>(const QByteArray&)> function, QObject* parent,
                               qint64 maximumBodySize)
    : CollectingResponse(body, handler, parent, maximumBodySize), _function(std::move(function))
{
    // Connected before start(), which may already run the function and set the future when the
    // body is complete.
    connect(&_watcher, &QFutureWatcher<Triplet>::finished, this, &FutureResponse::futureFinished);
    start();
}

void FutureResponse::bodyCollected(const QByteArray& body)
{
    QFuture<Triplet> future;
    const Triplet failure = answerFailure(handler(), [&] {
        future = _function(body);
        // Never used: a successful call answers through the future.
        return Triplet(Status(-1), {}, {});
    });
    // Any code but -1 means that the function threw before it gave a future. The failure is the
    // answer, and the watcher is left without a future.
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
    setValue(answerFailure(handler(), [&] {
        // Without a result, result() must not be called. waitForFinished rethrows a stored
        // exception; if it returns, the future ended with neither, and the answer is 500.
        if (future.resultCount() == 0) {
            // Throws the exception the future failed with, if any.
            future.waitForFinished();
            throw Status::InternalServerError(QStringLiteral("The answer was canceled"), {});
        }
        return future.result();
    }));
}

} // namespace HTTP
