#pragma once

#include "Wemba/Serialization/Swift/Token.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QJsonValue>
#include <QNetworkReply>
#include <QString>
#include <QUrl>

class INetworkAccessManager;

namespace Swift {

// The account of a Swift service: authentication URL, user name, password
// and tenant. The URL chooses how a token is asked for: a path ending in
// "/v1.0" or "/v1.0/" (TempAuth) sends a GET with "X-Auth-User" and
// "X-Auth-Key", any other a Keystone v2 POST of the password credentials.
//
//   Swift::Credentials credentials(storeJson.value("credentials"));
//   qunique_ptr<QNetworkReply> reply = credentials.requestToken(manager);
//   ... once finished with a 2xx status:
//   Swift::Token token = credentials.parseReply(*reply);
//
// A plain value; requestToken must run on the manager's thread.
class Credentials {
public:
    // Throws "Auth URL may not be empty", "username may not be empty" or
    // "password may not be empty"; the tenant may be empty.
    Credentials(const QUrl& authUrl, const QString& username, const QString& password, const QString& tennant);
    // Reads {"type": "Swift", "AuthURL", "username", "password", "tennant"},
    // key by key in that order, "version" refused after "type".
    explicit Credentials(const QJsonValue& json);

    // The variables prefix + "ST_AUTH", "ST_USER", "ST_KEY" (required) and
    // "ST_TENNANT" (empty when unset).
    static Credentials parseFromEnvironment(const QString& prefix);

    QJsonValue toJson() const;

    const QUrl& authUrl() const { return _authUrl; }
    const QString& username() const { return _username; }
    const QString& password() const { return _password; }
    const QString& tennant() const { return _tennant; }
    bool isTempAuth() const { return _tempAuth; }

    // User name, password, tenant, then the URL's text.
    bool operator<(const Credentials& other) const;

    // Sends the token request; the reply's outcome is read once it finished.
    qunique_ptr<QNetworkReply> requestToken(INetworkAccessManager& manager) const;
    // The token of a finished reply with a 2xx status; throws
    // RuntimeException when the reply carries none. A Keystone body is read
    // up to keystoneBodyLimit bytes; a larger one carries no token.
    Token parseReply(QNetworkReply& reply) const;

    // Parsing of the two reply forms, apart from the reply object.
    static Token parseTempAuth(bool hasToken, const QByteArray& token, bool hasStorageUrl,
                               const QByteArray& storageUrl);
    static Token parseKeystone(const QByteArray& body);

    static constexpr qint64 keystoneBodyLimit = 1 << 20;

private:
    static bool selectsTempAuth(const QUrl& authUrl);

    QUrl _authUrl;
    QString _username;
    QString _password;
    QString _tennant;
    bool _tempAuth = false;
};

} // namespace Swift
