#pragma once

#include "Wemba/HTTP/Response.h"

#include <functional>

namespace HTTP {

class Handler;

// The answer of the body-reading responses when their function (or its
// future) fails: an HTTP error through the handler's handleError, any other
// exception as 500 with its message. Not logged.
Response::Triplet answerFailure(const Handler& handler, const std::function<Response::Triplet()>& call);

// 413 in the handler's style when the declared body length exceeds the maximum.
bool bodyTooLarge(const QIODevice& body, qint64 maximumBodySize);
Response::Triplet tooLargeAnswer(const Handler& handler, qint64 maximumBodySize);

} // namespace HTTP
