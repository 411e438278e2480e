#pragma once

#include <QString>

namespace HTTP {

// A request method by http-parser's numeric code, so the parser's code
// converts directly. Codes without a named constant are valid methods too.
class Method {
public:
    // Whether a request of the method carries a body: by the method table,
    // None for methods it lacks.
    enum class Body { None = 0, Optional = 1, Required = 2 };

    constexpr Method(int code) : _code(code) {}

    constexpr int code() const { return _code; }
    // http-parser's name of the code, such as "GET" for 1.
    QString name() const;
    Body hasBody() const;

    static const Method DELETE;
    static const Method GET;
    static const Method HEAD;
    static const Method POST;
    static const Method PUT;
    static const Method OPTIONS;
    static const Method COPY;
    static const Method LOCK;
    static const Method MKCOL;
    static const Method MOVE;
    static const Method PROPFIND;
    static const Method PROPPATCH;
    static const Method SEARCH;
    static const Method UNLOCK;
    static const Method BIND;
    static const Method REBIND;
    static const Method UNBIND;
    static const Method ACL;
    static const Method PATCH;
    static const Method PURGE;

private:
    int _code;
};

constexpr bool operator==(const Method& left, const Method& right)
{
    return left.code() == right.code();
}
constexpr bool operator!=(const Method& left, const Method& right)
{
    return left.code() != right.code();
}
constexpr bool operator<(const Method& left, const Method& right)
{
    return left.code() < right.code();
}

} // namespace HTTP
