/*
 * Lets a test wait for asynchronous work, read how a future failed, and see which network calls
 * ran on which threads. The two spin functions handle the calling thread's events while they wait.
 * The two failure readers block in waitForFinished without doing so, so a future that needs this
 * thread's events has to be spun to its end first. RecordingManager forwards each request to an
 * inner manager and notes it in lists guarded by one mutex, which a test reads back as copies.
 */
#pragma once

#include "Wemba/Util/INetworkAccessManager.h"
#include "Wemba/Util/TimedNetworkAccessManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFuture>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkReply>
#include <QStringList>
#include <QThread>

#include <chrono>
#include <functional>

// Helpers of the Swift store tests.
namespace SwiftTestSupport {

// Spins the event loop until the future finished or the time ran out.
template <typename T>
bool spinUntil(const QFuture<T>& future, int timeoutMs = 30000)
{
    QElapsedTimer timer;
    timer.start();
    // Work that relies on events of this thread moves on only while they are handled, so a plain
    // sleep could stall it. The clock is read between rounds, so a slow event handler can overrun
    // timeoutMs.
    while (!future.isFinished() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return future.isFinished();
}

// Spins until the condition holds or the time ran out.
inline bool spinUntilTrue(const std::function<bool()>& condition, int timeoutMs = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    // Asks once more, so a condition that came true in the last round counts even when the time
    // has run out.
    return condition();
}

// The message of the future's failure, or "" when it succeeded.
template <typename T>
QString failureOf(QFuture<T> future)
{
    try {
        // Rethrows what the function threw; types outside Exception pass on to the caller.
        future.waitForFinished();
    } catch (const Exception& e) {
        return e.message();
    }
    return QString();
}

// The frames' messages of the future's failure, outermost first.
template <typename T>
QStringList framesOf(QFuture<T> future)
{
    QStringList frames;
    try {
        future.waitForFinished();
    } catch (const Exception& e) {
        for (const auto& frame : e.event().frames())
            frames.append(frame.description());
    }
    return frames;
}

// A manager that sends through a real one and records the thread of every
// call.
class RecordingManager : public INetworkAccessManager {
public:
    RecordingManager() : _inner(this, std::chrono::seconds(60)) {}

    QNetworkReply* head(const QNetworkRequest& request) const override
    {
        // The inner call is an argument, so it has returned before noted locks the mutex: the lock
        // is not held while a request is being started.
        return noted("HEAD", request, _inner.head(request));
    }
    QNetworkReply* get(const QNetworkRequest& request) const override
    {
        return noted("GET", request, _inner.get(request));
    }
    QNetworkReply* deleteResource(const QNetworkRequest& request) const override
    {
        return noted("DELETE", request, _inner.deleteResource(request));
    }
    QNetworkReply* put(const QNetworkRequest& request, QIODevice* data) const override
    {
        return noted("PUT", request, _inner.put(request, data));
    }
    QNetworkReply* put(const QNetworkRequest& request, const QByteArray& data) const override
    {
        return noted("PUT", request, _inner.put(request, data));
    }
    QNetworkReply* post(const QNetworkRequest& request, QIODevice* data) const override
    {
        return noted("POST", request, _inner.post(request, data));
    }
    QNetworkReply* post(const QNetworkRequest& request, const QByteArray& data) const override
    {
        return noted("POST", request, _inner.post(request, data));
    }

    // "METHOD url" of every call.
    QStringList calls(const QString& methodPrefix) const
    {
        QMutexLocker lock(&_mutex);
        QStringList found;
        for (const QString& call : _calls) {
            if (call.startsWith(methodPrefix))
                found.append(call);
        }
        return found;
    }
    // Empties _calls but leaves _threads, so calls() without an argument still counts from
    // construction.
    void clearCalls()
    {
        QMutexLocker lock(&_mutex);
        _calls.clear();
    }

    QList<QThread*> threads() const
    {
        QMutexLocker lock(&_mutex);
        return _threads;
    }
    int calls() const { return threads().size(); }

private:
    QNetworkReply* noted(const char* method, const QNetworkRequest& request, QNetworkReply* reply) const
    {
        QMutexLocker lock(&_mutex);
        _threads.append(QThread::currentThread());
        _calls.append(QString::fromLatin1(method) + QLatin1Char(' ') + request.url().toString());
        return reply;
    }

    TimedNetworkAccessManager _inner;
    mutable QMutex _mutex;
    mutable QList<QThread*> _threads;
    mutable QStringList _calls;
};

} // namespace SwiftTestSupport
