/*
 * Supplies the S3 tests with a scripted network manager, listing pages in the service's XML form,
 * and the credentials of the local server. Calls of the manager's HTTP methods end in answer(),
 * which records the request and pairs it with the next scripted answer, or with the fallback once
 * the script is used up. Tests set answers, run the code and then read the recorded requests. One
 * mutex guards all of this state, so requests may come from several threads.
 */
#pragma once

#include "Support/SwiftServer.h"
#include "Wemba/Serialization/AwsCredentials.h"
#include "Wemba/Util/INetworkAccessManager.h"
#include "fuzz/Support/FakeNetworkReply.h"

#include <QList>
#include <QMutex>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>

#include <utility>

// Helpers of the S3 client and store tests.
namespace S3TestSupport {

// One scripted answer: a status (0 for a refused connection) and a body.
struct S3Answer {
    int status = 200;
    QByteArray body;
};

struct S3Recorded {
    QByteArray method;
    QNetworkRequest request;
    QByteArray body;

    // Percent-escapes are kept, so tests compare the encoded form of the address and not a
    // prettified one.
    QString url() const { return request.url().toString(QUrl::FullyEncoded); }
    QString query() const { return request.url().query(QUrl::FullyEncoded); }
};

// A manager that records every request and answers each with the next
// scripted answer (or the fallback) as a reply that has already finished.
class ScriptedManager : public INetworkAccessManager {
public:
    QNetworkReply* head(const QNetworkRequest& request) const override { return answer("HEAD", request, {}); }
    QNetworkReply* get(const QNetworkRequest& request) const override { return answer("GET", request, {}); }
    QNetworkReply* deleteResource(const QNetworkRequest& request) const override
    {
        return answer("DELETE", request, {});
    }
    QNetworkReply* put(const QNetworkRequest& request, QIODevice* data) const override
    {
        // The device is read to its end at once, so it need not outlive the call; a null device
        // counts as an empty body.
        return answer("PUT", request, data ? data->readAll() : QByteArray());
    }
    QNetworkReply* put(const QNetworkRequest& request, const QByteArray& data) const override
    {
        return answer("PUT", request, data);
    }
    QNetworkReply* post(const QNetworkRequest& request, QIODevice* data) const override
    {
        return answer("POST", request, data ? data->readAll() : QByteArray());
    }
    QNetworkReply* post(const QNetworkRequest& request, const QByteArray& data) const override
    {
        return answer("POST", request, data);
    }

    // Replaces answers not yet used instead of adding to them.
    void script(QList<S3Answer> answers)
    {
        QMutexLocker lock(&_mutex);
        _answers = std::move(answers);
    }
    // Stays in force until it is replaced and is not used up. If it is never set, the answer is a
    // 200 with an empty body.
    void setFallback(S3Answer answer)
    {
        QMutexLocker lock(&_mutex);
        _fallback = std::move(answer);
    }
    QList<S3Recorded> requests() const
    {
        QMutexLocker lock(&_mutex);
        return _requests;
    }
    QList<S3Recorded> requests(const QByteArray& method) const
    {
        QList<S3Recorded> found;
        // Filters a copy taken under the lock. Locking here as well would deadlock, as the mutex
        // is not recursive.
        for (const S3Recorded& recorded : requests()) {
            if (recorded.method == method)
                found.append(recorded);
        }
        return found;
    }
    // Forgets the recorded requests alone; scripted answers and the fallback stay.
    void clear()
    {
        QMutexLocker lock(&_mutex);
        _requests.clear();
    }

    static QNetworkReply::NetworkError errorOf(int status)
    {
        switch (status) {
        case 0:
            return QNetworkReply::ConnectionRefusedError;
        case 403:
            return QNetworkReply::ContentAccessDenied;
        case 404:
            return QNetworkReply::ContentNotFoundError;
        case 409:
            return QNetworkReply::ContentConflictError;
        default:
            // Codes not named above go by range: 500 and up is a server error, the rest from 400 a
            // content error such as for 412, and anything lower, 302 included, no error.
            return status >= 500 ? QNetworkReply::InternalServerError
                                 : status >= 400 ? QNetworkReply::UnknownContentError : QNetworkReply::NoError;
        }
    }

private:
    QNetworkReply* answer(const QByteArray& method, const QNetworkRequest& request, const QByteArray& body) const
    {
        S3Answer next;
        {
            // Recording and taking the answer under one lock keeps the order of requests and
            // answers the same when threads compete. The reply is built after the lock is released
            // and passes to the caller.
            QMutexLocker lock(&_mutex);
            _requests.append({method, request, body});
            next = _answers.isEmpty() ? _fallback : _answers.takeFirst();
        }
        return new FuzzSupport::FakeNetworkReply(request, next.status, QByteArray(), {}, next.body,
                                                 errorOf(next.status));
    }

    // Mutable because the interface's request methods are const, although they record and consume.
    mutable QMutex _mutex;
    mutable QList<S3Answer> _answers;
    S3Answer _fallback;
    mutable QList<S3Recorded> _requests;
};

// A listing page of the given object names (each of size bytes).
inline QByteArray s3ListingPage(const QByteArray& prefix, const QList<QByteArray>& names, int size = 1,
                                const QByteArray& extra = QByteArray())
{
    // Names are inserted as given, prefix included, and without XML escaping. The extra text goes
    // before the entries, and the key count is the number of names.
    QByteArray page = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>b</Name><Prefix>" + prefix +
                      "</Prefix><KeyCount>" + QByteArray::number(names.size()) + "</KeyCount>" + extra;
    for (const QByteArray& name : names)
        page += "<Contents><Key>" + name + "</Key><Size>" + QByteArray::number(size) + "</Size></Contents>";
    return page + "</ListBucketResult>";
}

// The local server's S3 account (access key "test:tester").
inline AwsCredentials s3ServerCredentials(const TestSupport::SwiftServer& server)
{
    const QByteArray host = "127.0.0.1:" + QByteArray::number(server.proxyPort);
    return AwsCredentials(server.user.toLatin1(), server.key.toLatin1(), "http://" + host, host);
}

// The same account as above, in the JSON form that create() takes as account details.
inline QJsonObject s3ServerCredentialsJson(const TestSupport::SwiftServer& server)
{
    const QString host = QStringLiteral("127.0.0.1:%1").arg(server.proxyPort);
    return QJsonObject{{"access_key", server.user}, {"secret_key", server.key},
                       {"end_point", "http://" + host}, {"host", host}, {"provider", "S3"}};
}

// A fresh bucket name of the tests.
inline QByteArray s3FreshBucket()
{
    // 64 random bits give at most 16 hex digits, so the name has up to 12 + 16 = 28 characters,
    // well under S3's 63.
    return "pylvan-test-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
}

} // namespace S3TestSupport
