#pragma once

#include "Wemba/HTTP/Response.h"

#include <QByteArray>
#include <QIODevice>

namespace HTTP {

class Handler;

// The common step of the responses that answer from the whole request body:
// collects the body as it arrives and hands it over once, complete, to
// bodyCollected. A declared body length above the maximum is answered 413 in
// the handler's style at once, without reading. A subclass calls start() at
// the end of its constructor.
class CollectingResponse : public Response {
    Q_OBJECT
protected:
    CollectingResponse(QIODevice& body, const Handler& handler, QObject* parent, qint64 maximumBodySize);

    // Refuses a body too large, or collects what is there and listens for
    // the rest.
    void start();
    // Called once, with the whole body.
    virtual void bodyCollected(const QByteArray& body) = 0;

    const Handler& handler() const { return _handler; }

private:
    // Takes what the body has now; when complete, stops listening to it and
    // calls bodyCollected.
    void collect();

    QIODevice& _body;
    const Handler& _handler;
    qint64 _maximumBodySize;
    QByteArray _collected;
    bool _done = false;
};

} // namespace HTTP
