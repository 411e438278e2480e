#pragma once

#include "Wemba/HTTP/CollectingResponse.h"

#include <QByteArray>
#include <QIODevice>

#include <functional>

namespace HTTP {

class Handler;

// Collects the whole request body, calls the function with it and answers
// with the function's result. Failures of the function are rendered by the
// handler that made the response. A declared body length above the maximum
// is answered 413 at once, without reading.
class ByteArrayResponse : public CollectingResponse {
    Q_OBJECT
public:
    ByteArrayResponse(QIODevice& body, const Handler& handler,
                      const std::function<Triplet(const QByteArray&)>& function, QObject* parent,
                      qint64 maximumBodySize);

private:
    void bodyCollected(const QByteArray& body) override;

    std::function<Triplet(const QByteArray&)> _function;
};

} // namespace HTTP
