#pragma once

#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/Middleware.h"

#include <QString>

#include <list>
#include <memory>
#include <utility>

namespace HTTP {

// Lets a request through to the inner handler only with the one configured
// user name and password as Basic credentials. The header kinds are tried in
// order; the first present with a "Basic " value decides alone: right
// credentials are admitted, wrong ones answered 403. Without any, 401 with
// the challenge for the realm. Refusals are rendered by the inner handler.
class BasicAuthentication : public Middleware {
public:
    BasicAuthentication(const std::pair<QString, QString>& credentials, QString realm,
                        std::unique_ptr<Handler> handler,
                        const std::list<Header::BasicAuthorizationValue>& headers = {Header::BasicAuthorization});
    BasicAuthentication(const QString& user, const QString& password, QString realm, std::unique_ptr<Handler> handler,
                        const std::list<Header::BasicAuthorizationValue>& headers = {Header::BasicAuthorization});

    qunique_ptr<Response> handle(const Request& request) override;

private:
    QString _user;
    QString _password;
    QString _realm;
    std::list<Header::BasicAuthorizationValue> _headers;
    // The usual encoding of the right credentials, admitted without decoding;
    // empty when it would not decode to them.
    QByteArray _encoded;
};

} // namespace HTTP
