/*
 * The request methods pass their request to one shared Qt manager and hand the reply to timed(),
 * which starts the abort timer and returns the same reply. The put and post methods first swap the
 * request for the copy made by closing(); head, get and deleteResource send it as given. The
 * time-out is fixed at construction, so it is the same for every reply.
 */
#include "Wemba/Util/TimedNetworkAccessManager.h"

#include <QNetworkReply>
#include <QTimer>

#include <algorithm>

TimedNetworkAccessManager::TimedNetworkAccessManager(QObject* parent, std::chrono::seconds timeout)
    : INetworkAccessManager(parent), _timeout(std::clamp(timeout, minimumTimeout, maximumTimeout))
{
}

TimedNetworkAccessManager::~TimedNetworkAccessManager() = default;

void TimedNetworkAccessManager::setTimeout(QNetworkReply* reply) const
{
    // The constructor's clamp turns 1 s into 2 s and 600 s into 300 s, so this is at most 300000
    // and fits an int.
    const int milliseconds = int(std::chrono::duration_cast<std::chrono::milliseconds>(_timeout).count());
    // The reply is also the timer's context object: Qt drops the call once the reply is destroyed,
    // so the captured pointer cannot dangle.
    QTimer::singleShot(milliseconds, reply, [reply] { reply->abort(); });
}

QNetworkAccessManager& TimedNetworkAccessManager::manager() const
{
    // The new manager's parent is this object, which deletes it; a QObject parent must be
    // non-const, hence the cast.
    if (!_manager)
        _manager = new QNetworkAccessManager(const_cast<TimedNetworkAccessManager*>(this));
    return *_manager;
}

QNetworkReply* TimedNetworkAccessManager::timed(QNetworkReply* reply) const
{
    if (reply)
        setTimeout(reply);
    return reply;
}

QNetworkRequest TimedNetworkAccessManager::closing(const QNetworkRequest& request)
{
    QNetworkRequest copy(request);
    // This replaces a Connection header the caller set, in the copy only.
    copy.setRawHeader("Connection", "close");
    return copy;
}

QNetworkReply* TimedNetworkAccessManager::head(const QNetworkRequest& request) const
{
    return timed(manager().head(request));
}

QNetworkReply* TimedNetworkAccessManager::get(const QNetworkRequest& request) const
{
    return timed(manager().get(request));
}

QNetworkReply* TimedNetworkAccessManager::deleteResource(const QNetworkRequest& request) const
{
    return timed(manager().deleteResource(request));
}

QNetworkReply* TimedNetworkAccessManager::put(const QNetworkRequest& request, QIODevice* data) const
{
    return timed(manager().put(closing(request), data));
}

QNetworkReply* TimedNetworkAccessManager::put(const QNetworkRequest& request, const QByteArray& data) const
{
    return timed(manager().put(closing(request), data));
}

QNetworkReply* TimedNetworkAccessManager::post(const QNetworkRequest& request, QIODevice* data) const
{
    return timed(manager().post(closing(request), data));
}

QNetworkReply* TimedNetworkAccessManager::post(const QNetworkRequest& request, const QByteArray& data) const
{
    return timed(manager().post(closing(request), data));
}
