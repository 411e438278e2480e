/*
 * Carries one token request to its end and hands the outcome to waiters through a promise. A
 * request comes in by the constructor or send(), its finished signal leads to requestFinished(),
 * and the HTTP status and the parsed reply decide between setToken() and setException(). Both drop
 * the reply before they complete the promise.
 */
#include "Wemba/Serialization/Swift/Attempt.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/INetworkAccessManager.h"

namespace Swift {

namespace {

qint64 swiftAttemptNowMs()
{
    // A steady clock keeps the age of a failure right when the system time is changed.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

Attempt::Attempt(const Credentials& credentials) : _credentials(credentials) {}

Attempt::Attempt(const Credentials& credentials, qunique_ptr<QNetworkReply>&& request) : _credentials(credentials)
{
    takeRequest(std::move(request));
}

Attempt::~Attempt()
{
    if (!_promise.future().isFinished())
        _promise.setException(RuntimeException("Attempt is destroyed early.", {}, HERE));
    releaseRequest();
}

bool Attempt::hasToken() const
{
    return _promise.future().isFinished();
}

bool Attempt::hasFailed() const
{
    // A token leaves one result in the future and a failure leaves none, so the count tells them
    // apart.
    const QFuture<Token> future = _promise.future();
    return future.isFinished() && future.resultCount() == 0;
}

std::chrono::milliseconds Attempt::sinceFailure() const
{
    return std::chrono::milliseconds(swiftAttemptNowMs() - _failedAtMs.load());
}

void Attempt::send(INetworkAccessManager& manager)
{
    // A posted send() may run after the outcome was set from elsewhere; no request goes out then.
    if (hasToken())
        return;
    takeRequest(_credentials.requestToken(manager));
}

void Attempt::takeRequest(qunique_ptr<QNetworkReply>&& request)
{
    // The QPointer does not own the reply: from here on releaseRequest() has to dispose of it.
    _request = request.release();
    if (_request)
        connect(_request.data(), &QNetworkReply::finished, this, &Attempt::requestFinished, Qt::QueuedConnection);
}

void Attempt::releaseRequest()
{
    // The finished signal may still be queued: it must not reach a reply
    // that is gone.
    if (_request) {
        _request->disconnect(this);
        _request->deleteLater();
    }
    _request = nullptr;
}

void Attempt::requestFinished()
{
    if (!_request) {
        LOG_ERROR("Request was nullptr");
        return;
    }
    // A reply without a status converts to 0, falls outside 200 to 299 and ends as a failure.
    const int status = _request->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 200 && status <= 299) {
        try {
            setToken(_credentials.parseReply(*_request));
        } catch (const RuntimeException&) {
            setException(RuntimeException("Could not create Token credentials", {}, HERE));
        }
        return;
    }
    const QString errorString = _request->errorString();
    LOG_CRITICAL("Could not authenticate, status code was {status}", status, _request->errorString());
    setException(RuntimeException("Could not authenticate, Swift server error: " + errorString, {}, HERE));
}

void Attempt::setToken(const Token& token)
{
    if (_promise.future().isFinished())
        throw RuntimeException("Promise is already finished", {}, HERE);
    releaseRequest();
    _promise.setResult(token);
}

void Attempt::setException(const RuntimeException& exception)
{
    if (_promise.future().isFinished())
        throw RuntimeException("Promise is already finished", {}, HERE);
    releaseRequest();
    // Stored before the promise finishes, so a thread that sees hasFailed() also finds the time of
    // this failure and not the initial 0.
    _failedAtMs.store(swiftAttemptNowMs());
    _promise.setException(exception);
}

} // namespace Swift
