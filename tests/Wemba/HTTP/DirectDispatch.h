#pragma once

// Hands a request straight to a handler, without a server or a socket, and
// reads the answer it gives at once.

#include "Wemba/HTTP/Handler.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QHostAddress>
#include <QUrl>

namespace DirectDispatch {

struct Answer {
    int status = 0;
    QByteArray body;
    HTTP::Headers headers;
    bool hasBody = false;
};

// The answer of a response that must be ready; a missing or pending one fails
// the test and gives an empty answer.
inline Answer answerOf(qunique_ptr<HTTP::Response> response)
{
    Answer answer;
    EXPECT_TRUE(response && response->isReady());
    if (!response || !response->isReady())
        return answer;
    answer.status = response->status().code();
    answer.headers = response->headers();
    answer.hasBody = response->hasBody();
    if (answer.hasBody)
        answer.body = response->body().readAll();
    return answer;
}

// Dispatches method on url, with path as the handler sees it (below a
// dispatcher only the remaining segments), and bytes as the body.
inline Answer dispatchTo(HTTP::Handler& handler, const HTTP::Method& method, const QUrl& url, const HTTP::Path& path,
                         const QByteArray& bytes = QByteArray())
{
    QBuffer body;
    body.setData(bytes);
    body.open(QIODevice::ReadOnly);
    return answerOf(handler.dispatch(HTTP::Request(method, url, path, {}, QHostAddress::LocalHost, body)));
}

} // namespace DirectDispatch
