/*
 * Runs http-parser over one request head with callbacks that collect the pieces in a Context, then
 * builds the Result from that Context and the library's own fields. Each call of parse has its own
 * parser and Context on the stack, so calls share only the constant callback table. The state
 * remembers the last step, which tells a continued piece from a new one and rejects pieces out of
 * order. A callback aborts by returning an error value; for a limit it first notes the status,
 * which parse then throws as LimitExceeded.
 */
#include "Wemba/HTTP/Parser.h"

#include "Wemba/Logging/Log.h"

#include <http_parser.h>

#include <limits>
#include <utility>
#include <vector>

namespace HTTP {

namespace {

enum State { Idle = 0, MessageBegun = 1, InField = 2, InValue = 3, HeadersComplete = 4, InUrl = 5, InStatus = 6 };

// Attached to the library's parser while one head is parsed.
struct Context {
    int state = Idle;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray url;
    // Needed beside the state, which onMessageComplete sets back to Idle before parse can look at
    // it.
    bool headersComplete = false;
    // A limit the head broke; the callback that found it stopped the library.
    int limitStatus = 0;
};

Context& context(http_parser* parser)
{
    return *static_cast<Context*>(parser->data);
}

int onMessageBegin(http_parser* parser)
{
    context(parser).state = MessageBegun;
    return 0;
}

int onUrl(http_parser* parser, const char* at, size_t length)
{
    // The library may deliver the target in several pieces, so InUrl is accepted as well as
    // MessageBegun.
    Context& c = context(parser);
    if (c.state != MessageBegun && c.state != InUrl)
        return 1;
    c.state = InUrl;
    // Tested before appending, so url never outgrows the limit: 8192 bytes in total pass, 8193 do
    // not. The sum is taken in 64 bits and cannot overflow an int.
    if (c.url.size() + static_cast<qint64>(length) > Parser::MaximumTargetLength) {
        c.limitStatus = 414;
        return 1;
    }
    c.url.append(at, static_cast<int>(length));
    return 0;
}

int onStatus(http_parser* parser, const char* at, size_t length)
{
    Context& c = context(parser);
    if (c.state != InUrl && c.state != InStatus)
        return 1;
    if (c.state == InUrl)
        c.headers.emplace_back(QByteArrayLiteral("Status"), QByteArray());
    c.state = InStatus;
    c.headers.back().second.append(at, static_cast<int>(length));
    return 0;
}

int onHeaderField(http_parser* parser, const char* at, size_t length)
{
    Context& c = context(parser);
    const int previous = c.state;
    c.state = InField;
    // Two field calls in a row are pieces of one name; a call after a value or the target starts a
    // new header line.
    if (previous == InField && !c.headers.empty()) {
        c.headers.back().first.append(at, static_cast<int>(length));
        return 0;
    }
    // Only a new line is counted, not a further piece of a name: the 101st line stops the parse.
    if (static_cast<int>(c.headers.size()) >= Parser::MaximumHeaderLines) {
        c.limitStatus = 431;
        return 1;
    }
    c.headers.emplace_back(QByteArray(at, static_cast<int>(length)), QByteArray());
    return 0;
}

int onHeaderValue(http_parser* parser, const char* at, size_t length)
{
    Context& c = context(parser);
    // A value needs a name before it; the test for empty also guards back() below.
    if ((c.state != InField && c.state != InValue) || c.headers.empty())
        return 1;
    c.state = InValue;
    c.headers.back().second.append(at, static_cast<int>(length));
    return 0;
}

int onHeadersComplete(http_parser* parser)
{
    Context& c = context(parser);
    const int previous = c.state;
    c.state = HeadersComplete;
    // InUrl is allowed because a request line may be followed directly by the blank line, without
    // any headers.
    if (previous != InField && previous != InValue && previous != HeadersComplete && previous != InUrl)
        return -1;
    c.headersComplete = true;
    // No body: the library stops after the head.
    return 2;
}

int onBody(http_parser*, const char*, size_t)
{
    LOG_BUG("Parser is receiving body data, but parsing body data should be disabled");
    return 1;
}

int onMessageComplete(http_parser* parser)
{
    context(parser).state = Idle;
    return 0;
}

int refuse(http_parser*)
{
    return 1;
}

http_parser_settings makeSettings()
{
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_message_begin = onMessageBegin;
    settings.on_url = onUrl;
    settings.on_status = onStatus;
    settings.on_header_field = onHeaderField;
    settings.on_header_value = onHeaderValue;
    settings.on_headers_complete = onHeadersComplete;
    settings.on_body = onBody;
    settings.on_message_complete = onMessageComplete;
    // Chunks belong to the body, and the library is told to stop before it, so a call here ends
    // the parse as an error.
    settings.on_chunk_header = refuse;
    settings.on_chunk_complete = refuse;
    return settings;
}

const http_parser_settings settings = makeSettings();

} // namespace

Parser::Result Parser::parse(const QByteArray& head)
{
    return parse(head.constData(), head.size());
}

Parser::Result Parser::parse(const char* head, int size)
{
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    Context c;
    // Must be set before the library runs: the callbacks reach their Context through this pointer
    // without a null test.
    parser.data = &c;
    const size_t length = static_cast<size_t>(size);
    const size_t parsed = http_parser_execute(&parser, &settings, head, length);

    // The limits come first, because a callback that stops the library also leaves a general error
    // behind, which the tests below would report as a malformed head.
    if (c.limitStatus == 414)
        throw LimitExceeded(Status(414), QStringLiteral("Request target too long"), HERE);
    if (c.limitStatus == 431)
        throw LimitExceeded(Status::RequestHeaderFieldsTooLarge, QStringLiteral("Too many header lines"), HERE);
    if (parsed == 0)
        throw Exception(QStringLiteral("No bytes parsed, is it even a header?"), {}, HERE);
    const auto error = static_cast<http_errno>(parser.http_errno);
    // Bytes after the blank line also leave parsed below length, but with HPE_OK, and are no
    // error. Input that ends before the blank line is consumed whole without an error and is
    // caught by the next test.
    if (parsed < length && error != HPE_OK)
        throw Exception(QStringLiteral("Error parsing header: %1: %2")
                            .arg(QString::fromUtf8(http_errno_name(error)),
                                 QString::fromUtf8(http_errno_description(error))),
                        {}, HERE);
    if (!c.headersComplete)
        throw Exception(QStringLiteral("Incomplete headers"), {}, HERE);

    Result result;
    result.method = Method(static_cast<int>(parser.method));
    result.url = QUrl(QString::fromLatin1(c.url), QUrl::TolerantMode);
    Headers::Map map;
    // Lines are walked in order of arrival and emplace keeps a key that is already there, which is
    // how the first of equal names wins. The pairs are moved out, so c.headers is not to be read
    // afterwards.
    for (auto& pair : c.headers)
        map.emplace(Header::Key(std::move(pair.first)), std::move(pair.second));
    result.headers = Headers(std::move(map));
    // The library marks an absent Content-Length with the largest 64-bit value, so this test has
    // to come before the range test, which that value would fail with 413.
    if (parser.content_length == std::numeric_limits<uint64_t>::max())
        result.contentLength = 0;
    else if (parser.content_length > static_cast<uint64_t>(std::numeric_limits<qint64>::max()))
        throw LimitExceeded(Status::PayloadTooLarge, QStringLiteral("Content-Length too large"), HERE);
    else
        result.contentLength = static_cast<qint64>(parser.content_length);
    result.versionMajor = parser.http_major;
    result.versionMinor = parser.http_minor;
    const bool persistentByDefault = parser.http_major > 1 || (parser.http_major == 1 && parser.http_minor >= 1);
    // The close flag is tested first, so it wins over both the version's default and a keep-alive
    // flag.
    if (parser.flags & F_CONNECTION_CLOSE)
        result.keepAlive = false;
    else
        result.keepAlive = persistentByDefault || (parser.flags & F_CONNECTION_KEEP_ALIVE);
    return result;
}

} // namespace HTTP
