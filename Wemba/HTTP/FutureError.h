#pragma once

#include "Wemba/HTTP/Status.h"

#include <QException>

namespace HTTP {

// Carries an HTTP error across a QFuture: report it on the future (or throw
// it inside QtConcurrent::run), and taking the future's result throws the
// error as an HTTP::Error::Annotated with the same status, description and
// headers.
class FutureError : public QException {
public:
    explicit FutureError(const Error& error);

    const Error& error() const { return _error; }
    void raise() const override;
    FutureError* clone() const override;

private:
    Error::Annotated _error;
};

} // namespace HTTP
