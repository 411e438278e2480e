// Feeds arbitrary bytes to every decoder of client header values (Range,
// Host, ETag, Basic authorization, Date, Url, StringSet, Int) directly and
// through a header map, and uses them as a download's file name and a path.
// Only HTTP::Error may escape a decoder; results must be consistent, and no
// control byte of a file name may reach the Content-Disposition value.
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/Headers.h"
#include "Wemba/HTTP/Path.h"
#include "Wemba/HTTP/Status.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Aborts rather than throws, because many callers sit inside a try block whose handler for
// HTTP::Error must not swallow a failed check.
void fail(const char* what)
{
    fprintf(stderr, "%s\n", what);
    abort();
}

// Called from the catch blocks: returns on the first matching code and aborts if none matches, so
// each caller lists exactly the statuses its decoder may raise.
void expectStatus(const HTTP::Error& error, std::initializer_list<int> allowed)
{
    for (int code : allowed) {
        if (error.status().code() == code)
            return;
    }
    fail("decoder failed with an unexpected status");
}

void range(const QByteArray& raw)
{
    try {
        const auto value = HTTP::Header::RangeValue::decode(raw);
        // At most one bound may be -1, and nothing lower is accepted: (5,-1) and (-1,5) pass,
        // (-1,-1) does not.
        if (value.first < -1 || value.second < -1 || (value.first == -1 && value.second == -1))
            fail("range out of bounds");
        // The order counts only when both bounds are given; without the sign tests (5,-1) would
        // look reversed, while (7,3) really is.
        if (value.first >= 0 && value.second >= 0 && value.first > value.second)
            fail("range first after last");
    } catch (const HTTP::Error& error) {
        expectStatus(error, {400, 501});
    }
}

// Has no try block, so an exception from this decoder ends the run. An empty host with port 0
// passes, an empty host with port 80 fails.
void host(const QByteArray& raw)
{
    const auto value = HTTP::Header::HostValue::decode(raw);
    if (value.second != 0 && value.first.isEmpty())
        fail("port without host");
}

void etag(const QByteArray& raw)
{
    try {
        const QByteArray tag = HTTP::Header::ETagValue::decode(raw);
        // Encodes the decoded tag and decodes it again. The comparison is with the tag, not the
        // raw bytes, so different spellings of one tag are allowed.
        if (HTTP::Header::ETagValue::decode(HTTP::Header::ETag(tag).second) != tag)
            fail("etag round trip");
    } catch (const HTTP::Error& error) {
        expectStatus(error, {400});
        // The text is compared exactly, so rewording the decoder's message means changing it here
        // too.
        if (error.description() != "Invalid ETag value")
            fail("etag message");
    }
}

void basic(const QByteArray& raw)
{
    try {
        const auto credentials = HTTP::Header::BasicAuthorizationValue::decode(raw);
        // Together with the check in the handler below, this ties decode() to isApplicable():
        // success requires an applicable value, and a refusal requires one that is not.
        if (!HTTP::Header::BasicAuthorizationValue::isApplicable(raw))
            fail("decoded a value of another scheme");
        // Basic credentials are joined by a colon, so a name containing one can't survive the
        // trip: "a:b" with password "c" is sent as "a:b:c", which reads as "a" and "b:c".
        if (!credentials.first.contains(QLatin1Char(':'))) {
            const auto again =
                HTTP::Header::BasicAuthorizationValue::decode(HTTP::Header::BasicAuthorization(credentials).second);
            if (again != credentials)
                fail("basic authorization round trip");
        }
    } catch (const HTTP::Error& error) {
        expectStatus(error, {501});
        if (HTTP::Header::BasicAuthorizationValue::isApplicable(raw))
            fail("refused a basic value");
    }
}

// Stores the same raw bytes under eight names without encoding them, then reads them back through
// the typed get(), where only the exceptions matter and the values are dropped.
void throughMap(const QByteArray& raw)
{
    HTTP::Headers headers;
    for (const HTTP::Header::ValueBase* value :
         std::initializer_list<const HTTP::Header::ValueBase*>{&HTTP::Header::Range, &HTTP::Header::Host,
                                                              &HTTP::Header::ETag, &HTTP::Header::BasicAuthorization,
                                                              &HTTP::Header::Date, &HTTP::Header::Location,
                                                              &HTTP::Header::Allow, &HTTP::Header::ContentLength})
        headers += value->pairWith(raw);
    // The listed headers have distinct names, so none may replace another; this number must follow
    // the list.
    if (headers.size() != 8)
        fail("header map lost a name");
    try {
        headers.get(HTTP::Header::Range, {-1, -1});
    } catch (const HTTP::Error& error) {
        expectStatus(error, {400, 501});
    }
    try {
        headers.get(HTTP::Header::ETag, QByteArray());
    } catch (const HTTP::Error& error) {
        expectStatus(error, {400});
    }
    // Not applicable values give the fallback: this one never throws.
    headers.get(HTTP::Header::BasicAuthorization, {});
    // Unlike Range and ETag, these reads have no handler, so an HTTP::Error from one of them ends
    // the run.
    headers.get(HTTP::Header::Host, {});
    headers.get(HTTP::Header::Date, QDateTime());
    headers.get(HTTP::Header::Location, QUrl());
    headers.get(HTTP::Header::Allow, {});
    headers.get(HTTP::Header::ContentLength, 0);
}

void fileName(const QByteArray& raw)
{
    // Invalid UTF-8 turns into replacement characters, but control characters such as a newline
    // survive, so removing or encoding them is left to ContentDisposition.
    const QString name = QString::fromUtf8(raw);
    for (auto disposition : {HTTP::Header::Disposition::Attachment, HTTP::Header::Disposition::Inline}) {
        const QByteArray value = HTTP::Header::ContentDisposition(disposition, name).second;
        for (const char c : value) {
            // Where char is signed, a byte such as 0xC3 is -61 and would count as below 0x20; the
            // cast makes it 195, so only real control bytes fail.
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7F)
                fail("control byte in Content-Disposition");
        }
    }
}

void path(const QByteArray& raw)
{
    const QString text = QString::fromUtf8(raw);
    const HTTP::Path path(text);
    // Only text with a leading slash has to come back unchanged.
    if (text.startsWith(QLatin1Char('/')) && path.toString() != text)
        fail("path round trip");
    try {
        // The URL parser splits off a query or fragment, so for "/a?b" its path is "/a" while the
        // Path was built from the whole text. Such a mismatch may be reported only as 404.
        path.getPrefix(QUrl(text, QUrl::TolerantMode));
    } catch (const HTTP::Error& error) {
        expectStatus(error, {404});
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The checks all get the whole input and share no state, so their order is free and one input
    // exercises each of them.
    const QByteArray raw(reinterpret_cast<const char*>(data), static_cast<int>(size));
    range(raw);
    host(raw);
    etag(raw);
    basic(raw);
    // The other decoders never fail.
    HTTP::Header::DateValue::decode(raw);
    HTTP::Header::UrlValue::decode(raw);
    HTTP::Header::StringSetValue::decode(raw);
    HTTP::Header::IntValue::decode(raw);
    HTTP::Header::StringValue::decode(raw);
    throughMap(raw);
    fileName(raw);
    path(raw);
    return 0;
}
