/*
 * Wraps a copy of an HTTP error so that Qt can store it in a future through clone and rethrow it
 * through raise.
 */
#include "Wemba/HTTP/FutureError.h"

namespace HTTP {

FutureError::FutureError(const Error& error) : _error(error.status(), error.description(), error.headers())
{
}

void FutureError::raise() const
{
    // Throws the wrapped error instead of this object, so that handlers catching Error, such as
    // the one in answerFailure, recognise it.
    throw _error;
}

FutureError* FutureError::clone() const
{
    return new FutureError(*this);
}

} // namespace HTTP
