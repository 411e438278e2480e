#include "Wemba/HTTP/ByteArrayResponse.h"

#include "Wemba/HTTP/BodyFailure.h"
#include "Wemba/HTTP/Handler.h"

namespace HTTP {

ByteArrayResponse::ByteArrayResponse(QIODevice& body, const Handler& handler,
                                     const std::function<Triplet(const QByteArray&)>& function, QObject* parent,
                                     qint64 maximumBodySize)
    : Response(parent), _body(body), _handler(handler), _function(function)
{
    if (bodyTooLarge(body, maximumBodySize)) {
        setValue(tooLargeAnswer(handler, maximumBodySize));
        return;
    }
    onDataAvailable();
    if (!isReady())
        connect(&_body, &QIODevice::readyRead, this, &ByteArrayResponse::onDataAvailable);
}

void ByteArrayResponse::onDataAvailable()
{
    if (isReady())
        return;
    const qint64 available = _body.bytesAvailable();
    if (available > 0)
        _collected += _body.read(qMin(available, _body.size() - _collected.size()));
    if (_collected.size() < _body.size())
        return;
    QByteArray collected;
    collected.swap(_collected);
    disconnect(&_body, nullptr, this, nullptr);
    setValue(answerFailure(_handler, [&] { return _function(collected); }));
}

} // namespace HTTP
