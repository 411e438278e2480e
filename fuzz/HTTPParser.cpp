// Feeds arbitrary bytes to the request-head parser as a whole head. Only the
// parser's own exceptions may escape; a parsed head must be consistent with
// the parser's limits.
#include "Support/FuzzCheck.h"
#include "Support/FuzzFiles.h"

#include "Wemba/HTTP/Parser.h"

#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using FuzzSupport::check;
    const QByteArray head(reinterpret_cast<const char*>(data), static_cast<int>(size));
    try {
        const HTTP::Parser::Result result = HTTP::Parser::parse(head);
        check(result.contentLength >= 0, "negative content length");
        check(result.headers.size() <= HTTP::Parser::MaximumHeaderLines, "too many headers");
        check(result.method.code() >= 0 && !result.method.name().isEmpty(), "method without name");
        check(size > 0, "parsed an empty head");
    } catch (const HTTP::Parser::LimitExceeded& e) {
        const int code = e.status().code();
        check(code == 413 || code == 414 || code == 431, "limit with an unexpected status");
    } catch (const HTTP::Parser::Exception& e) {
        check(!e.message().isEmpty(), "failure without message");
    }
    return 0;
}
