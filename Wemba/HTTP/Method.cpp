/*
 * Ties names to http-parser's method codes and answers two questions about a code: its text, taken
 * from the library, and whether it carries a body, looked up in a local table. Codes without a row
 * or a constant go through the same two paths.
 */
#include "Wemba/HTTP/Method.h"

#include <http_parser.h>

#include <map>

namespace HTTP {

// Constant-initialised (constexpr constructor): ready before any dynamic
// initialiser of any file runs.
const Method Method::DELETE(HTTP_DELETE);
const Method Method::GET(HTTP_GET);
const Method Method::HEAD(HTTP_HEAD);
const Method Method::POST(HTTP_POST);
const Method Method::PUT(HTTP_PUT);
const Method Method::OPTIONS(HTTP_OPTIONS);
const Method Method::COPY(HTTP_COPY);
const Method Method::LOCK(HTTP_LOCK);
const Method Method::MKCOL(HTTP_MKCOL);
const Method Method::MOVE(HTTP_MOVE);
const Method Method::PROPFIND(HTTP_PROPFIND);
const Method Method::PROPPATCH(HTTP_PROPPATCH);
const Method Method::SEARCH(HTTP_SEARCH);
const Method Method::UNLOCK(HTTP_UNLOCK);
const Method Method::BIND(HTTP_BIND);
const Method Method::REBIND(HTTP_REBIND);
const Method Method::UNBIND(HTTP_UNBIND);
const Method Method::ACL(HTTP_ACL);
const Method Method::PATCH(HTTP_PATCH);
const Method Method::PURGE(HTTP_PURGE);

// A renumbering in the library would change what a plain number such as Method(1) means; this
// stops the build instead.
static_assert(HTTP_DELETE == 0 && HTTP_GET == 1 && HTTP_HEAD == 2 && HTTP_POST == 3 && HTTP_PUT == 4
                  && HTTP_OPTIONS == 6 && HTTP_ACL == 19 && HTTP_PATCH == 28 && HTTP_PURGE == 29,
              "the method codes are http-parser's numbering");

namespace {

// Filled during start-up, unlike the constants above, so hasBody relies on this file's
// initialisers having run. GET, HEAD, DELETE, COPY and MOVE are among the methods without a row.
const std::map<int, Method::Body> bodyTable = {
    {HTTP_POST, Method::Body::Optional},     {HTTP_PUT, Method::Body::Optional},
    {HTTP_OPTIONS, Method::Body::Optional},  {HTTP_MKCOL, Method::Body::Optional},
    {HTTP_PROPFIND, Method::Body::Optional}, {HTTP_LOCK, Method::Body::Required},
    {HTTP_PROPPATCH, Method::Body::Required}, {HTTP_SEARCH, Method::Body::Required},
    {HTTP_BIND, Method::Body::Required},     {HTTP_REBIND, Method::Body::Required},
    {HTTP_UNBIND, Method::Body::Required},   {HTTP_ACL, Method::Body::Required},
    {HTTP_PATCH, Method::Body::Required},
};

} // namespace

QString Method::name() const
{
    // http-parser answers "<unknown>" for codes outside its table.
    return QString::fromLatin1(http_method_str(static_cast<http_method>(_code)));
}

Method::Body Method::hasBody() const
{
    // Code 28 (PATCH) finds Required; code 1 (GET) finds no row and gives None.
    const auto it = bodyTable.find(_code);
    return it == bodyTable.end() ? Body::None : it->second;
}

} // namespace HTTP
