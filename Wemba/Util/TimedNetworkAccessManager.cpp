#include "Wemba/Util/TimedNetworkAccessManager.h"

#include <QNetworkReply>
#include <QTimer>

#include <algorithm>

TimedNetworkAccessManager::TimedNetworkAccessManager(QObject* parent, std::chrono::seconds timeout)
    : INetworkAccessManager(parent), _manager(this), _timeout(std::clamp(timeout, minimumTimeout, maximumTimeout))
{
}

TimedNetworkAccessManager::~TimedNetworkAccessManager() = default;

void TimedNetworkAccessManager::setTimeout(QNetworkReply* reply) const
{
    const int milliseconds = int(std::chrono::duration_cast<std::chrono::milliseconds>(_timeout).count());
    QTimer::singleShot(milliseconds, reply, [reply] { reply->abort(); });
}

QNetworkReply* TimedNetworkAccessManager::timed(QNetworkReply* reply) const
{
    if (reply)
        setTimeout(reply);
    return reply;
}

QNetworkReply* TimedNetworkAccessManager::head(const QNetworkRequest& request) const
{
    return timed(_manager.head(request));
}

QNetworkReply* TimedNetworkAccessManager::get(const QNetworkRequest& request) const
{
    return timed(_manager.get(request));
}

QNetworkReply* TimedNetworkAccessManager::deleteResource(const QNetworkRequest& request) const
{
    return timed(_manager.deleteResource(request));
}

QNetworkReply* TimedNetworkAccessManager::put(const QNetworkRequest& request, QIODevice* data) const
{
    return timed(_manager.put(request, data));
}

QNetworkReply* TimedNetworkAccessManager::put(const QNetworkRequest& request, const QByteArray& data) const
{
    return timed(_manager.put(request, data));
}

QNetworkReply* TimedNetworkAccessManager::post(const QNetworkRequest& request, QIODevice* data) const
{
    return timed(_manager.post(request, data));
}

QNetworkReply* TimedNetworkAccessManager::post(const QNetworkRequest& request, const QByteArray& data) const
{
    return timed(_manager.post(request, data));
}
