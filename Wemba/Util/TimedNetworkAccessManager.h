#pragma once

#include "Wemba/Util/INetworkAccessManager.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>

#include <chrono>

// Sends every request through one QNetworkAccessManager and aborts its reply
// once the time-out has passed since the request was issued, whatever
// traffic flowed meanwhile: the reply then ends with OperationCanceledError.
// A reply deleted earlier takes its timer with it. The manager and its
// replies belong to the thread that made the manager. Qt's manager is made
// at the first request: one that is never used starts none of the threads
// Qt's network layer starts.
//
// A request with a body (put, post) asks the server to close the connection
// after its answer ("Connection: close"). A server may answer such a request
// on its head, before the body has left (a refused token: 401), and then
// reads the body to drop it. Qt's manager at times finishes such a request
// without ever sending its body, and sends its next request on the same
// connection: the server then takes that request's first bytes for the body
// it is owed, and the request fails (or, at worst, is read as another). On a
// connection that closes after the answer the server reads nothing more.
// Requests without a body keep their connection.
class TimedNetworkAccessManager : public INetworkAccessManager {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds minimumTimeout{2};
    static constexpr std::chrono::seconds maximumTimeout{300};

    // The time-out is kept between 2 and 300 seconds.
    TimedNetworkAccessManager(QObject* parent, std::chrono::seconds timeout);
    ~TimedNetworkAccessManager() override;

    QNetworkReply* head(const QNetworkRequest& request) const override;
    QNetworkReply* get(const QNetworkRequest& request) const override;
    QNetworkReply* deleteResource(const QNetworkRequest& request) const override;
    QNetworkReply* put(const QNetworkRequest& request, QIODevice* data) const override;
    QNetworkReply* put(const QNetworkRequest& request, const QByteArray& data) const override;
    QNetworkReply* post(const QNetworkRequest& request, QIODevice* data) const override;
    QNetworkReply* post(const QNetworkRequest& request, const QByteArray& data) const override;

    std::chrono::seconds timeout() const { return _timeout; }
    // Aborts the reply when the time-out has passed, unless it is deleted
    // first.
    void setTimeout(QNetworkReply* reply) const;

private:
    QNetworkReply* timed(QNetworkReply* reply) const;
    // The request, asking the server to close the connection after the
    // answer.
    static QNetworkRequest closing(const QNetworkRequest& request);
    QNetworkAccessManager& manager() const;

    // Qt's manager is not const-callable; the requests change no state of
    // this object that a caller could observe. Made at the first request, a
    // child of this object.
    mutable QNetworkAccessManager* _manager = nullptr;
    std::chrono::seconds _timeout;
};
