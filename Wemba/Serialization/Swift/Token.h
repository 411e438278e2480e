#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>

namespace Swift {

// An authentication token of a Swift account and the account's storage URL,
// the base of every container and object URL. Sent as "X-Auth-Token".
class Token {
public:
    // No token: only for containers of results; never sent.
    Token() = default;
    // Throws RuntimeException "Can not create Token with empty token" or
    // "Can not create Token with empty storage URL".
    Token(const QByteArray& token, const QString& storageUrl);

    const QByteArray& token() const { return _token; }
    const QString& storageUrl() const { return _storageUrl; }

private:
    QByteArray _token;
    QString _storageUrl;
};

} // namespace Swift

Q_DECLARE_METATYPE(Swift::Token)
