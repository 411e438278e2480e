#include "Wemba/HTTP/BasicAuthentication.h"

namespace HTTP {

BasicAuthentication::BasicAuthentication(const std::pair<QString, QString>& credentials, QString realm,
                                         std::unique_ptr<Handler> handler,
                                         const std::list<Header::BasicAuthorizationValue>& headers)
    : BasicAuthentication(credentials.first, credentials.second, std::move(realm), std::move(handler), headers)
{
}

BasicAuthentication::BasicAuthentication(const QString& user, const QString& password, QString realm,
                                         std::unique_ptr<Handler> handler,
                                         const std::list<Header::BasicAuthorizationValue>& headers)
    : Middleware(std::move(handler)), _user(user), _password(password), _realm(std::move(realm)), _headers(headers)
{
    const QByteArray encoded = Header::BasicAuthorization(_user, _password).second;
    if (Header::BasicAuthorizationValue::decode(encoded) == std::make_pair(_user, _password))
        _encoded = encoded;
}

qunique_ptr<Response> BasicAuthentication::handle(const Request& request)
{
    for (const Header::BasicAuthorizationValue& kind : _headers) {
        const auto it = request.headers().find(kind.key());
        if (it == request.headers().end() || !Header::BasicAuthorizationValue::isApplicable(it->second))
            continue;
        if (!_encoded.isEmpty() && it->second == _encoded)
            return redispatch(request);
        const Header::BasicAuthorizationValue::ValueType credentials = Header::BasicAuthorizationValue::decode(it->second);
        if (credentials.first == _user && credentials.second == _password)
            return redispatch(request);
        throw Status::Forbidden;
    }
    throw Error::Unauthorized(_realm);
}

} // namespace HTTP
