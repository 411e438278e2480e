/*
 * Gathers a body that may arrive in pieces, with the device's size() as the length to wait for.
 */
#include "Wemba/HTTP/CollectingResponse.h"

#include "Wemba/HTTP/BodyFailure.h"
#include "Wemba/HTTP/Handler.h"

namespace HTTP {

CollectingResponse::CollectingResponse(QIODevice& body, const Handler& handler, QObject* parent,
                                       qint64 maximumBodySize)
    : Response(parent), _body(body), _handler(handler), _maximumBodySize(maximumBodySize)
{
}

void CollectingResponse::start()
{
    if (bodyTooLarge(_body, _maximumBodySize)) {
        _done = true;
        setValue(tooLargeAnswer(_handler, _maximumBodySize));
        return;
    }
    // Collects before connecting, since bytes that have already arrived may not be signalled
    // again. An empty body completes here, and no connection is made.
    collect();
    if (!_done)
        connect(&_body, &QIODevice::readyRead, this, &CollectingResponse::collect);
}

void CollectingResponse::collect()
{
    if (_done || isReady())
        return;
    const qint64 available = _body.bytesAvailable();
    // Never takes more than the declared length: with a size of 100, 90 collected and 30
    // available, 10 are read.
    if (available > 0)
        _collected += _body.read(qMin(available, _body.size() - _collected.size()));
    if (_collected.size() < _body.size())
        return;
    // Marked done and disconnected before the call, so that a signal raised while bodyCollected
    // runs cannot deliver the body twice.
    _done = true;
    QByteArray collected;
    collected.swap(_collected);
    disconnect(&_body, nullptr, this, nullptr);
    bodyCollected(collected);
}

} // namespace HTTP
