#pragma once

#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/LoginThrottle.h"
#include "Wemba/HTTP/Middleware.h"

#include <QByteArray>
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
//
// The decoded user name and password are compared whole as bytes (a NUL and
// what follows it count), in time that does not depend on where they differ.
// Failed logins are slowed down and logged per source address by a
// LoginThrottle: a held 403 is a pending response answered later, so neither
// other connections nor the event loop wait for it. A source whose held
// answers reach too far ahead has its credentials not checked but answered
// 429 with a Retry-After header, and so is every source (but those whose
// last login succeeded) while the failures of all sources within the last
// second reach the throttle's budget.
class BasicAuthentication : public Middleware {
public:
    BasicAuthentication(const std::pair<QString, QString>& credentials, QString realm,
                        std::unique_ptr<Handler> handler,
                        const std::list<Header::BasicAuthorizationValue>& headers = {Header::BasicAuthorization});
    BasicAuthentication(const QString& user, const QString& password, QString realm, std::unique_ptr<Handler> handler,
                        const std::list<Header::BasicAuthorizationValue>& headers = {Header::BasicAuthorization});
    ~BasicAuthentication() override;

    // Replaces the throttle of failed logins (by default one of the default
    // limits for "HTTP server"); service names the server in its log lines.
    void limitFailures(const QString& service, LoginThrottle::Limits limits = LoginThrottle::Limits(),
                       LoginThrottle::Clock clock = LoginThrottle::Clock());

    qunique_ptr<Response> handle(const Request& request) override;

private:
    // Whether a "Basic " value carries the configured credentials.
    bool matches(const QByteArray& value) const;
    // A keyed digest of bytes, as long for every input.
    QByteArray digest(const QByteArray& bytes) const;

    QString _realm;
    std::list<Header::BasicAuthorizationValue> _headers;
    // A random key for the digests, and the digests of the right user name
    // and password.
    QByteArray _key;
    QByteArray _userDigest;
    QByteArray _passwordDigest;
    std::unique_ptr<LoginThrottle> _throttle;
};

} // namespace HTTP
