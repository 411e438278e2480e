/*
 * Holds the account of a Swift service and turns it into a token in two steps: requestToken()
 * sends the request and parseReply() reads the finished reply. The path of the authentication URL
 * is judged once, at construction, and the resulting flag steers both steps, so a reply is parsed
 * in the form in which it was asked for. Values that a reply lacks travel on as empty text until
 * the Token constructor refuses them. Credentials come from arguments, JSON or the environment,
 * and toJson() writes the form that the JSON constructor reads.
 */
#include "Wemba/Serialization/Swift/Credentials.h"

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/INetworkAccessManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QProcessEnvironment>

#include <algorithm>

namespace Swift {

namespace {

// The string of a required key of the credentials object.
QString swiftCredentialText(const QJsonObject& json, const QString& key, bool mayBeEmpty)
{
    // An absent key and an empty value get different messages. A value that is not a string
    // converts to empty text: a username of 5 fails with "username is empty", while a tennant of
    // null passes as "".
    if (!json.contains(key))
        throw RuntimeException(key + " is missing from json", {}, HERE);
    const QString value = json.value(key).toString();
    if (!mayBeEmpty && value.isEmpty())
        throw RuntimeException(key + " is empty", {}, HERE);
    return value;
}

// The "endpoints" of the object-store service: the top-level catalogue
// object, or else the first "object-store" service of the catalogue array a
// Keystone v2 server puts inside "access".
QJsonArray swiftKeystoneEndpoints(const QJsonObject& top, const QJsonObject& access)
{
    // An object here settles the matter: if it has no "endpoints", the result is empty and the
    // catalogue inside "access" is not consulted.
    const QJsonValue catalogue = top.value(QStringLiteral("serviceCatalog"));
    if (catalogue.isObject())
        return catalogue.toObject().value(QStringLiteral("endpoints")).toArray();
    const QJsonValue services = access.value(QStringLiteral("serviceCatalog"));
    if (!services.isArray())
        return {};
    // The first service of the type wins, even when its endpoint list is empty; later ones are not
    // looked at.
    for (const QJsonValue& service : services.toArray()) {
        const QJsonObject entry = service.toObject();
        if (entry.value(QStringLiteral("type")).toString() == QLatin1String("object-store"))
            return entry.value(QStringLiteral("endpoints")).toArray();
    }
    // An empty array makes parseKeystone() throw "No endpoints found in reply".
    return {};
}

} // namespace

Credentials::Credentials(const QUrl& authUrl, const QString& username, const QString& password,
                         const QString& tennant)
    : _authUrl(authUrl), _username(username), _password(password), _tennant(tennant)
{
    if (_authUrl.isEmpty())
        throw RuntimeException("Auth URL may not be empty", {}, HERE);
    if (_username.isEmpty())
        throw RuntimeException("username may not be empty", {}, HERE);
    if (_password.isEmpty())
        throw RuntimeException("password may not be empty", {}, HERE);
    // The URL has no setter, so the flag cannot drift away from it. A new way to change the URL
    // would have to set it again.
    _tempAuth = selectsTempAuth(_authUrl);
}

Credentials::Credentials(const QJsonValue& value)
{
    if (!value.isObject())
        throw RuntimeException("Json value is not an object", {}, HERE);
    const QJsonObject json = value.toObject();
    // The type is checked first, so the settings of another kind of store are refused for their
    // type and not for some key they lack.
    if (swiftCredentialText(json, QStringLiteral("type"), false) != QLatin1String("Swift"))
        throw RuntimeException("store type is not Swift", {}, HERE);
    if (json.contains(QStringLiteral("version")))
        throw RuntimeException("Unsupported Swift json version", {}, HERE);
    _authUrl = QUrl(swiftCredentialText(json, QStringLiteral("AuthURL"), false), QUrl::TolerantMode);
    _username = swiftCredentialText(json, QStringLiteral("username"), false);
    _password = swiftCredentialText(json, QStringLiteral("password"), false);
    // The key must be present although its text may be empty; toJson() writes it in either case,
    // so its output can be read back.
    _tennant = swiftCredentialText(json, QStringLiteral("tennant"), true);
    _tempAuth = selectsTempAuth(_authUrl);
}

Credentials Credentials::parseFromEnvironment(const QString& prefix)
{
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With the prefix "A_" this looks for "A_ST_AUTH" and its companions. A variable that is set
    // but empty passes here and is refused by the constructor with its own message.
    for (const char* name : {"ST_AUTH", "ST_USER", "ST_KEY"}) {
        if (!environment.contains(prefix + QLatin1String(name)))
            throw RuntimeException("Could not parse Swift credentials from environment", {}, HERE);
    }
    return Credentials(QUrl(environment.value(prefix + QStringLiteral("ST_AUTH")), QUrl::TolerantMode),
                       environment.value(prefix + QStringLiteral("ST_USER")),
                       environment.value(prefix + QStringLiteral("ST_KEY")),
                       environment.value(prefix + QStringLiteral("ST_TENNANT")));
}

bool Credentials::selectsTempAuth(const QUrl& authUrl)
{
    // Only the path counts, not the query or fragment. "/auth/v1.0" selects TempAuth;
    // "/v2.0/tokens" selects Keystone.
    const QString path = authUrl.path(QUrl::FullyDecoded);
    return path.endsWith(QLatin1String("/v1.0")) || path.endsWith(QLatin1String("/v1.0/"));
}

QJsonValue Credentials::toJson() const
{
    // These keys must match what the JSON constructor requires, "type" included, or stored
    // credentials can no longer be loaded. The password is written as plain text, so whoever
    // stores the value has to protect it.
    return QJsonObject{{"type", "Swift"},
                       {"AuthURL", _authUrl.toString()},
                       {"username", _username},
                       {"password", _password},
                       {"tennant", _tennant}};
}

bool Credentials::operator<(const Credentials& other) const
{
    // The password takes part in the order, so the same user with a changed password counts as
    // different credentials. The TempAuth flag can stay out because it follows from the URL.
    if (_username != other._username)
        return _username < other._username;
    if (_password != other._password)
        return _password < other._password;
    if (_tennant != other._tennant)
        return _tennant < other._tennant;
    return _authUrl.toString() < other._authUrl.toString();
}

qunique_ptr<QNetworkReply> Credentials::requestToken(INetworkAccessManager& manager) const
{
    QNetworkRequest request(_authUrl);
    // TempAuth carries the account in headers alone. The caller owns the returned reply in both
    // branches.
    if (_tempAuth) {
        request.setRawHeader("X-Auth-User", _username.toLatin1());
        request.setRawHeader("X-Auth-Key", _password.toLatin1());
        return qunique_ptr<QNetworkReply>(manager.get(request));
    }
    // Tells the server that the body is JSON.
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const QJsonObject body{
        {"auth", QJsonObject{{"tenantName", _tennant},
                             {"passwordCredentials", QJsonObject{{"username", _username}, {"password", _password}}}}}};
    return qunique_ptr<QNetworkReply>(manager.post(request, QJsonDocument(body).toJson(QJsonDocument::Indented)));
}

Token Credentials::parseReply(QNetworkReply& reply) const
{
    // TempAuth answers in headers, so the reply's body is left unread.
    if (_tempAuth)
        return parseTempAuth(reply.hasRawHeader("X-Auth-Token"), reply.rawHeader("X-Auth-Token"),
                             reply.hasRawHeader("X-Storage-Url"), reply.rawHeader("X-Storage-Url"));
    // read(n) sets aside n bytes first: ask only for what the reply holds.
    const QByteArray body = reply.read(std::min<qint64>(keystoneBodyLimit + 1, std::max<qint64>(reply.bytesAvailable(), 0)));
    // The one extra byte requested above reveals an oversized body: 1048576 bytes pass, 1048577
    // bytes throw.
    if (body.size() > keystoneBodyLimit)
        throw RuntimeException("Swift KeyStone authentication failed", {{"reason", "reply too large"}}, HERE);
    return parseKeystone(body);
}

Token Credentials::parseTempAuth(bool hasToken, const QByteArray& token, bool hasStorageUrl,
                                 const QByteArray& storageUrl)
{
    if (!hasToken || !hasStorageUrl)
        throw RuntimeException("Swift TempAuth authentication failed", {}, HERE);
    // The URL ends at the first NUL byte, if there is one. If that is the very first byte, the
    // text is empty and Token refuses it.
    const int zero = storageUrl.indexOf('\0');
    return Token(token, QString::fromLatin1(zero < 0 ? storageUrl : storageUrl.left(zero)));
}

Token Credentials::parseKeystone(const QByteArray& body)
{
    // Malformed JSON gives a null document and so an empty object, which fails below for want of
    // "access".
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonObject top = document.isObject() ? document.object() : QJsonObject();
    if (!top.contains(QStringLiteral("access")))
        throw RuntimeException("Swift KeyStone authentication failed", {}, HERE);
    const QJsonObject access = top.value(QStringLiteral("access")).toObject();
    if (!access.contains(QStringLiteral("token")))
        throw RuntimeException("Swift KeyStone authentication failed", {}, HERE);
    // An id that is missing or not a string becomes an empty token, which the Token constructor
    // refuses.
    const QByteArray token =
        access.value(QStringLiteral("token")).toObject().value(QStringLiteral("id")).toString().toLatin1();
    const QJsonArray endpoints = swiftKeystoneEndpoints(top, access);
    if (endpoints.isEmpty())
        throw RuntimeException("No endpoints found in reply", {}, HERE);
    // Only the first endpoint is used. Without a "publicURL" the text is empty and Token throws.
    const QString storageUrl = endpoints.first().toObject().value(QStringLiteral("publicURL")).toString();
    return Token(token, storageUrl);
}

} // namespace Swift
