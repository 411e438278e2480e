#pragma once

#include <QByteArray>
#include <QObject>

class QIODevice;
class QNetworkReply;
class QNetworkRequest;

// The HTTP verbs through which the daemon's HTTP clients send requests. Each
// returns a reply that the caller owns, as QNetworkAccessManager does.
class INetworkAccessManager : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~INetworkAccessManager() override;

    virtual QNetworkReply* head(const QNetworkRequest& request) const = 0;
    virtual QNetworkReply* get(const QNetworkRequest& request) const = 0;
    virtual QNetworkReply* deleteResource(const QNetworkRequest& request) const = 0;
    virtual QNetworkReply* put(const QNetworkRequest& request, QIODevice* data) const = 0;
    virtual QNetworkReply* put(const QNetworkRequest& request, const QByteArray& data) const = 0;
    virtual QNetworkReply* post(const QNetworkRequest& request, QIODevice* data) const = 0;
    virtual QNetworkReply* post(const QNetworkRequest& request, const QByteArray& data) const = 0;
};
