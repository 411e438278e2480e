#pragma once

#include "Wemba/HTTP/Headers.h"
#include "Wemba/HTTP/Method.h"
#include "Wemba/HTTP/Status.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QByteArray>
#include <QUrl>

namespace HTTP {

// Turns the head of one request (request line up to and including the blank
// line) into method, URL, headers and announced body length. Bodies are not
// parsed: the connection cuts the head out of its input and reads the body
// itself. A pure function of its input, callable from any thread.
class Parser {
public:
    class Exception : public RuntimeException {
        WEMBA_EXCEPTION_BODY(Exception, RuntimeException)
    };

    // A head that parses but exceeds one of the limits below; answered with
    // its own status instead of 400.
    class LimitExceeded : public Exception {
    public:
        LimitExceeded(const Status& status, const QString& message, const EventLog::SourceCodeLocation& location)
            : Exception(message, {}, location), _status(status)
        {
        }
        const Status& status() const { return _status; }
        void raise() const override { throw *this; }
        LimitExceeded* clone() const override { return new LimitExceeded(*this); }

    private:
        Status _status;
    };

    class Result {
    public:
        Method method = Method::GET;
        // Tolerant mode; an origin-form target has neither scheme nor host.
        QUrl url;
        // The first of several equal names (in any case) wins.
        Headers headers;
        // 0 when the request announces none.
        qint64 contentLength = 0;
        // The client keeps the connection after the answer: HTTP/1.1 and
        // later unless a Connection header says "close", HTTP/1.0 only when
        // one says "keep-alive" (and none says "close").
        bool keepAlive = true;
        // The request line's protocol version.
        int versionMajor = 1;
        int versionMinor = 1;
    };

    // More header lines are answered 431.
    static constexpr int MaximumHeaderLines = 100;
    // A longer request target is answered 414.
    static constexpr int MaximumTargetLength = 8192;

    // Throws Exception "No bytes parsed, is it even a header?", "Error parsing
    // header: <name>: <description>" or "Incomplete headers"; LimitExceeded
    // 431 for too many header lines, 414 for a too long target, 413 for a
    // Content-Length above 2^63-1.
    static Result parse(const QByteArray& head);
    // The same on the bytes in place.
    static Result parse(const char* head, int size);
};

} // namespace HTTP
