/*
 * Keeps an answer's status, headers and body together: setValue and the constructors that take a
 * status go through assign, which replaces all three. setValue emits ready() only after that, so a
 * slot sees the complete new answer. Construction emits nothing, so whoever receives a response
 * has to ask isReady() before waiting for the signal.
 */
#include "Wemba/HTTP/Response.h"

#include "Wemba/Logging/RuntimeException.h"

#include <QBuffer>

namespace HTTP {

Response::Response(QObject* parent) : QObject(parent), _status(-1)
{
}

Response::Response(const Status& status, const Headers& headers, qunique_ptr<QIODevice> body, QObject* parent)
    : QObject(parent), _status(-1)
{
    assign(status, headers, std::move(body), false);
}

Response::Response(const Status& status, const Headers& headers, const QByteArray& body, QObject* parent)
    : QObject(parent), _status(-1)
{
    assign(status, headers, bufferOf(body), true);
}

Response::Response(const Triplet& triplet, QObject* parent)
    : Response(triplet.status, triplet.headers, triplet.body, parent)
{
}

Response::~Response()
{
    // A child device would otherwise be deleted at once with its parent.
    releaseBody();
}

void Response::setValue(const Status& status, const Headers& headers, qunique_ptr<QIODevice> body)
{
    assign(status, headers, std::move(body), false);
    emit ready();
}

void Response::setValue(const Status& status, const Headers& headers, const QByteArray& body)
{
    assign(status, headers, bufferOf(body), true);
    emit ready();
}

void Response::setValue(const Triplet& triplet)
{
    setValue(triplet.status, triplet.headers, triplet.body);
}

QIODevice& Response::body() const
{
    if (!_body)
        throw RuntimeException(QStringLiteral("Response body isn't ready yet"), {}, HERE);
    return *_body;
}

void Response::discardBody()
{
    // release() takes the buffer out of the pointer, whose deleter would only schedule the
    // deletion. Its QObject destructor then removes it from this response's children.
    if (_ownBuffer && _body) {
        _ownBuffer = false;
        delete _body.release();
        return;
    }
    releaseBody();
}

void Response::assign(const Status& status, const Headers& headers, qunique_ptr<QIODevice> body, bool ownBuffer)
{
    _status = status;
    // A caller may pass this response's own headers() back in; they are then left as they are.
    if (&headers != &_headers)
        _headers = headers;
    if (body && !body->parent())
        body->setParent(this);
    // Also true when both are null, where there is nothing to replace.
    if (body.get() == _body.get()) {
        // The same device again: keep it, own it once.
        body.release();
        return;
    }
    releaseBody();
    _body = std::move(body);
    // Set after releaseBody(), which clears the flag along with the old body.
    _ownBuffer = ownBuffer && _body;
}

qunique_ptr<QIODevice> Response::bufferOf(const QByteArray& bytes)
{
    auto buffer = make_qunique<QBuffer>();
    // QBuffer ignores setData() while it is open, so the bytes go in first.
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    return qunique_ptr<QIODevice>(buffer.release());
}

void Response::releaseBody()
{
    if (!_body)
        return;
    if (_body->parent() == this)
        _body->setParent(nullptr);
    _body.reset(); // deleteLater
    _ownBuffer = false;
}

} // namespace HTTP
