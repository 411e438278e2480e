/*
 * Waits for the answer to a GET and publishes its status and headers without the body, either at
 * once in the constructor or later from the ready signal; an error signal is passed on as it is.
 */
#include "Wemba/HTTP/HeadResponse.h"

#include "Wemba/HTTP/HeaderValues.h"

namespace HTTP {

HeadResponse::HeadResponse(qunique_ptr<Response> response, QObject* parent)
    : Response(parent), _response(std::move(response))
{
    if (!_response)
        throw Status::InternalServerError(QStringLiteral("Invalid response"), {});
    if (_response->isReady()) {
        setResponse();
        return;
    }
    // Only a response without a parent is adopted here; the later tests for this as parent undo
    // just that adoption.
    if (!_response->parent())
        _response->setParent(this);
    connect(_response.get(), &Response::ready, this, &HeadResponse::setResponse);
    connect(_response.get(), &Response::error, this, &Response::error);
}

HeadResponse::~HeadResponse()
{
    // Deleted later through the owning pointer, not at once as a child.
    if (_response && _response->parent() == this)
        _response->setParent(nullptr);
}

void HeadResponse::setResponse()
{
    if (!_response)
        return;
    Headers headers = _response->headers();
    if (!headers.has(Header::ContentLength.key()))
        headers += Header::ContentLength(_response->hasBody() ? _response->body().size() : 0);
    const Status status = _response->status();
    // Cut before the reset: deletion is delayed, so the old response lives on for a while and its
    // signals could still arrive.
    disconnect(_response.get(), nullptr, this, nullptr);
    if (_response->parent() == this)
        _response->setParent(nullptr);
    _response.reset();
    setValue(status, headers, qunique_ptr<QIODevice>());
}

} // namespace HTTP
