#pragma once

// Requests to a command-API server on 127.0.0.1, each on a connection of its
// own, driven by the test thread's event loop; and the answers as JSON.

#include "Wemba/HTTP/ServerFixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>

namespace ApiTest {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct Reply {
    int status = 0;
    HTTP::Headers headers;
    QByteArray body;

    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
    QJsonObject object() const { return json().object(); }
    QJsonArray array() const { return json().array(); }
    // The problem document's title.
    QString title() const { return object().value(QStringLiteral("title")).toString(); }
    // The raw value, null when the header is absent; names in any case.
    QByteArray header(const QByteArray& name) const
    {
        const auto it = headers.find(HTTP::Header::Key(name));
        return it == headers.end() ? QByteArray() : it->second;
    }
};

inline QByteArray requestBytes(const QByteArray& method, const QByteArray& target, const QByteArray& body,
                               const HeaderList& headers)
{
    QByteArray bytes = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& header : headers)
        bytes += header.first + ": " + header.second + "\r\n";
    if (!body.isEmpty() || method == "POST" || method == "PUT")
        bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return bytes + "\r\n" + body;
}

// One request and its answer; HEAD answers are read without body. From the
// source address given (a loopback address), else from any.
inline Reply call(quint16 port, const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
                  const HeaderList& headers = {}, const QHostAddress& from = QHostAddress())
{
    HttpTest::Client client(port, from);
    client.send(requestBytes(method, target, body, headers));
    const HttpTest::Answer answer = client.next(method == "HEAD");
    Reply reply;
    reply.status = answer.status;
    reply.headers = answer.headers;
    reply.body = answer.body;
    return reply;
}

inline QByteArray basic(const QByteArray& user, const QByteArray& password)
{
    return "Basic " + (user + ':' + password).toBase64();
}

} // namespace ApiTest
