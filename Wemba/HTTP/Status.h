#pragma once

#include "Wemba/HTTP/Headers.h"

#include <QString>

namespace HTTP {

class Status;

// What a handler, a header decoder or the connection throws to fail with an
// HTTP answer: a status, the headers the answer carries and a description.
// Catch it by reference to the base.
class Error {
public:
    class Annotated;
    class Unauthorized;

    virtual const Status& status() const = 0;
    // The headers the answer to this error must carry; none by default.
    virtual Headers headers() const;
    // The reason phrase of the status, or "<unknown>".
    virtual QString description() const;
    virtual ~Error() = default;

protected:
    constexpr Error() = default;
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;
};

// A status code. A status is itself an error: throw HTTP::Status::NotFound to
// answer 404, or call a status with a text and headers to throw an annotated
// error. Nothing checks the range of the code.
class Status : public Error {
public:
    // constexpr: the named constants are constant-initialised, ready before
    // any dynamic initialiser of any file runs.
    constexpr Status(int code) : _code(code) {}

    const Status& status() const override { return *this; }

    int code() const { return _code; }
    // The code divided by 100: 4 for 404.
    int category() const { return _code / 100; }

    const Status& operator()() const { return *this; }
    // An error with this status, the description and the extra headers,
    // ready to be thrown.
    Error::Annotated operator()(const QString& description, const Headers& headers) const;

    // The constant reason phrase of a code, "<unknown>" for codes without one.
    static const char* reasonPhrase(int code);

    static const Status Ok;
    static const Status Created;
    static const Status Accepted;
    static const Status NoContent;
    static const Status ResetContent;
    static const Status PartialContent;
    static const Status MultiStatus;
    static const Status MovedPermanently;
    static const Status Found;
    static const Status SeeOther;
    static const Status NotModified;
    static const Status TemporaryRedirect;
    static const Status PermanentRedirect;
    static const Status BadRequest;
    static const Status Unauthorized;
    static const Status Forbidden;
    static const Status NotFound;
    static const Status MethodNotAllowed;
    static const Status NotAcceptable;
    static const Status RequestTimeout;
    static const Status Conflict;
    static const Status Gone;
    static const Status LengthRequired;
    static const Status PreconditionFailed;
    static const Status PayloadTooLarge;
    static const Status UnsupportedMediaType;
    static const Status RangeNotSatisfiable;
    static const Status ExpectationFailed;
    static const Status UnprocessableEntity;
    static const Status Locked;
    static const Status FailedDependency;
    static const Status PreconditionRequired;
    static const Status TooManyRequests;
    static const Status RequestHeaderFieldsTooLarge;
    static const Status InternalServerError;
    static const Status NotImplemented;
    static const Status BadGateway;
    static const Status ServiceUnavailable;
    static const Status GatewayTimeout;
    static const Status InsufficientStorage;

private:
    qint32 _code;
};

inline bool operator<(const Status& left, const Status& right)
{
    return left.code() < right.code();
}
inline bool operator==(const Status& left, const Status& right)
{
    return left.code() == right.code();
}
inline bool operator!=(const Status& left, const Status& right)
{
    return left.code() != right.code();
}

// A status with its own description and extra headers.
class Error::Annotated : public Error {
public:
    Annotated(const Status& status, const QString& description, const Headers& headers);

    const Status& status() const override { return _status; }
    // The base's headers merged with the stored ones; the stored ones win.
    Headers headers() const override;
    QString description() const override { return _description; }

private:
    Status _status;
    QString _description;
    Headers _headers;
};

// 401 with the basic-authentication challenge for the realm.
class Error::Unauthorized : public Error {
public:
    explicit Unauthorized(const QString& realm) : _realm(realm) {}

    const Status& status() const override;
    // The base's headers plus "WWW-Authenticate: Basic realm="<realm>"".
    Headers headers() const override;

    const QString& realm() const { return _realm; }

private:
    QString _realm;
};

// "<code> <reason phrase>" as a new NUL-terminated UTF-8 text, for diagnostic
// printing; the caller frees it with delete[].
char* toString(const Status& status);

} // namespace HTTP
