// A network reply made of given parts (status, reason phrase, headers, body,
// error) that finishes on the next turn of the event loop, and a manager
// that answers every request with a refused connection and records its URL:
// a fuzzed configuration never reaches the network.
#pragma once

#include "Wemba/Util/INetworkAccessManager.h"

#include <QList>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPair>
#include <QStringList>

#include <algorithm>
#include <cstring>

namespace FuzzSupport {

// Serves network replies from memory: the constructor fills in the reply's state up front, and
// readData() then hands out the body piece by piece. The manager below builds such a reply in
// refused(), through which its request methods all pass. They share one URL list with urls() and
// clearUrls(), and a mutex guards each access to it.
class FakeNetworkReply : public QNetworkReply {
public:
    FakeNetworkReply(const QNetworkRequest& request, int status, const QByteArray& reason,
                     const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& body,
                     QNetworkReply::NetworkError error)
        : _body(body)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(QNetworkAccessManager::GetOperation);
        // Status 0 stands for a reply without an HTTP response: both attributes stay unset, so
        // asking for them gives an invalid QVariant. refused() relies on this.
        if (status != 0) {
            setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
            setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(reason));
        }
        for (const auto& header : headers)
            setRawHeader(header.first, header.second);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        if (error != QNetworkReply::NoError)
            setError(error, QStringLiteral("fake network error"));
        // isFinished() holds as soon as the constructor returns, but the signal is queued. Emitted
        // directly, it would fire before the caller has the pointer and can connect to it.
        setFinished(true);
        QMetaObject::invokeMethod(this, "finished", Qt::QueuedConnection);
    }

    void abort() override {}
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return qint64(_body.size()) - _position + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        // With a 10-byte body at position 8 and maxSize 4, this gives min(4, 2) = 2 bytes. The
        // next call finds 0 left and returns -1, the end of the data.
        const qint64 count = std::min<qint64>(maxSize, qint64(_body.size()) - _position);
        if (count <= 0)
            return -1;
        std::memcpy(data, _body.constData() + _position, size_t(count));
        _position += count;
        return count;
    }

private:
    QByteArray _body;
    qint64 _position = 0;
};

class RecordingNetworkAccessManager : public INetworkAccessManager {
public:
    QNetworkReply* head(const QNetworkRequest& request) const override { return refused(request); }
    QNetworkReply* get(const QNetworkRequest& request) const override { return refused(request); }
    QNetworkReply* deleteResource(const QNetworkRequest& request) const override { return refused(request); }
    QNetworkReply* put(const QNetworkRequest& request, QIODevice*) const override { return refused(request); }
    QNetworkReply* put(const QNetworkRequest& request, const QByteArray&) const override { return refused(request); }
    QNetworkReply* post(const QNetworkRequest& request, QIODevice*) const override { return refused(request); }
    QNetworkReply* post(const QNetworkRequest& request, const QByteArray&) const override { return refused(request); }

    QStringList urls() const
    {
        QMutexLocker lock(&_mutex);
        return _urls;
    }
    void clearUrls()
    {
        QMutexLocker lock(&_mutex);
        _urls.clear();
    }

private:
    // The reply has no parent, so the caller must delete it.
    QNetworkReply* refused(const QNetworkRequest& request) const
    {
        {
            QMutexLocker lock(&_mutex);
            // Bounds the list over a long run: beyond 1000 entries a request is still refused, but
            // its URL is dropped until clearUrls() makes room.
            if (_urls.size() < 1000)
                _urls.append(request.url().toString());
        }
        return new FakeNetworkReply(request, 0, QByteArray(), {}, QByteArray(),
                                    QNetworkReply::ConnectionRefusedError);
    }

    mutable QMutex _mutex;
    mutable QStringList _urls;
};

} // namespace FuzzSupport
