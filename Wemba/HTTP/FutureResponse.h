#pragma once

#include "Wemba/HTTP/CollectingResponse.h"

#include <QByteArray>
#include <QFuture>
#include <QFutureWatcher>
#include <QIODevice>

#include <functional>

namespace HTTP {

class Handler;

// Collects the whole request body, calls the function with it and answers
// when the returned future finishes (on any thread; the answer is made on
// the response's thread). Failures of the function and of the future are
// rendered by the handler that made the response; an HTTP error crosses the
// future as a FutureError. A declared body length above the maximum is
// answered 413 at once, without reading.
class FutureResponse : public CollectingResponse {
    Q_OBJECT
public:
    FutureResponse(QIODevice& body, const Handler& handler,
                   std::function<QFuture<Triplet>(const QByteArray&)> function, QObject* parent,
                   qint64 maximumBodySize);

private slots:
    void futureFinished();

private:
    void bodyCollected(const QByteArray& body) override;

    std::function<QFuture<Triplet>(const QByteArray&)> _function;
    QFutureWatcher<Triplet> _watcher;
};

} // namespace HTTP
