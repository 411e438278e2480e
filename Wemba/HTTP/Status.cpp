/*
 * Maps HTTP status codes to reason phrases and supplies the bodies of the error types thrown to
 * produce an HTTP answer. A plain status, an annotated one and the 401 challenge all reach a
 * catcher as Error and answer through the virtual status(), headers() and description(). The base
 * versions are the fallback: no headers, and the phrase looked up from whatever status() returns.
 * The overrides that add headers start from the base's set, so a header added there reaches them
 * too.
 */
#include "Wemba/HTTP/Status.h"

#include "Wemba/HTTP/HeaderValues.h"

#include <cstring>

namespace HTTP {

// A new constant needs its declaration in the class, its definition here and a case in
// reasonPhrase(). Without the case it still works as a status, but its description reads
// "<unknown>".
const Status Status::Ok(200);
const Status Status::Created(201);
const Status Status::Accepted(202);
const Status Status::NoContent(204);
const Status Status::ResetContent(205);
const Status Status::PartialContent(206);
const Status Status::MultiStatus(207);
const Status Status::MovedPermanently(301);
const Status Status::Found(302);
const Status Status::SeeOther(303);
const Status Status::NotModified(304);
const Status Status::TemporaryRedirect(307);
const Status Status::PermanentRedirect(308);
const Status Status::BadRequest(400);
const Status Status::Unauthorized(401);
const Status Status::Forbidden(403);
const Status Status::NotFound(404);
const Status Status::MethodNotAllowed(405);
const Status Status::NotAcceptable(406);
const Status Status::RequestTimeout(408);
const Status Status::Conflict(409);
const Status Status::Gone(410);
const Status Status::LengthRequired(411);
const Status Status::PreconditionFailed(412);
const Status Status::PayloadTooLarge(413);
const Status Status::UnsupportedMediaType(415);
const Status Status::RangeNotSatisfiable(416);
const Status Status::ExpectationFailed(417);
const Status Status::UnprocessableEntity(422);
const Status Status::Locked(423);
const Status Status::FailedDependency(424);
const Status Status::PreconditionRequired(428);
const Status Status::TooManyRequests(429);
const Status Status::RequestHeaderFieldsTooLarge(431);
const Status Status::InternalServerError(500);
const Status Status::NotImplemented(501);
const Status Status::BadGateway(502);
const Status Status::ServiceUnavailable(503);
const Status Status::GatewayTimeout(504);
const Status Status::InsufficientStorage(507);

// Returns string literals, so the pointer stays valid for the whole run and must not be freed. The
// switch also knows codes that have no named constant, such as 100 or 451, because a Status can be
// built from any int.
const char* Status::reasonPhrase(int code)
{
    switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Never null, so callers can convert the result without a check; 299, for instance, ends here.
    default: return "<unknown>";
    }
}

Headers Error::headers() const
{
    return Headers();
}

// Goes through the virtual status(), so a derived error that overrides only status() still gets
// the matching phrase: a thrown 404 describes itself as "Not Found". Latin-1 is enough because the
// phrases are plain ASCII.
QString Error::description() const
{
    return QString::fromLatin1(Status::reasonPhrase(status().code()));
}

// Hands over *this to be copied, so the annotated error stays usable after a temporary status it
// was made from is gone.
Error::Annotated Status::operator()(const QString& description, const Headers& headers) const
{
    return Error::Annotated(*this, description, headers);
}

Error::Annotated::Annotated(const Status& status, const QString& description, const Headers& headers)
    : _status(status), _description(description), _headers(headers)
{
}

Headers Error::Annotated::headers() const
{
    // The qualified call runs the base version; an unqualified headers() would dispatch back to
    // this override and recurse without end. The stored headers stand on the right because that
    // side wins when a name occurs in both.
    return Error::headers() + _headers;
}

const Status& Error::Unauthorized::status() const
{
    // The qualifier picks the 401 constant; inside this class the bare name means the class
    // itself. Returning a reference is fine because the constant is static and outlives the error.
    return Status::Unauthorized;
}

Headers Error::Unauthorized::headers() const
{
    // Builds the challenge from the realm on each call, on top of the base's headers.
    return Error::headers() + Header::BasicAuthenticate(_realm);
}

char* toString(const Status& status)
{
    // The arguments fill the lowest remaining placeholder in turn, so the code must come before
    // the phrase: 404 gives "404 Not Found".
    const QByteArray text = QStringLiteral("%1 %2")
                                .arg(status.code())
                                .arg(QString::fromLatin1(Status::reasonPhrase(status.code())))
                                .toUtf8();
    // One byte more than the text, for the terminator: "404 Not Found" has 13 bytes and gets 14.
    // It must be array new to match the caller's delete[].
    char* result = new char[static_cast<size_t>(text.size()) + 1];
    // QByteArray keeps a NUL behind its data, so copying size + 1 bytes brings the terminator
    // along.
    std::memcpy(result, text.constData(), static_cast<size_t>(text.size()) + 1);
    return result;
}

} // namespace HTTP
