#pragma once

#include "Wemba/Serialization/Swift/Credentials.h"
#include "Wemba/Serialization/Swift/Token.h"
#include "Wemba/Util/DelayedDestructor.h"
#include "Wemba/Util/Promise.h"

#include <QFuture>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>

class INetworkAccessManager;
class RuntimeException;

namespace Swift {

// One token request of the Swift store factory and its outcome: a token or
// a failure, set exactly once. The attempt lives on the factory's thread;
// its reply is handled there (queued). Destroyed while running, its waiters
// fail with "Attempt is destroyed early.".
class Attempt : public QObject {
    Q_OBJECT

public:
    // Running, with no request yet: send() starts it.
    explicit Attempt(const Credentials& credentials);
    // Running on the request already sent.
    Attempt(const Credentials& credentials, qunique_ptr<QNetworkReply>&& request);
    ~Attempt() override;

    QFuture<Token> future() const { return _promise.future(); }
    // True once finished, with a token or a failure.
    bool hasToken() const;
    // True once finished with a failure.
    bool hasFailed() const;
    // How long ago it failed; only meaningful when hasFailed().
    std::chrono::milliseconds sinceFailure() const;

    // Both throw "Promise is already finished" on a finished attempt.
    void setToken(const Token& token);
    void setException(const RuntimeException& exception);

    // Sends the token request through the manager; on the attempt's thread.
    void send(INetworkAccessManager& manager);
    // The reply's finished handler.
    void requestFinished();

private:
    void takeRequest(qunique_ptr<QNetworkReply>&& request);
    void releaseRequest();

    Credentials _credentials;
    // Guarded: the manager deletes its replies when it goes first.
    QPointer<QNetworkReply> _request;
    Promise<Token> _promise;
    // Steady-clock milliseconds of the failure, read by other threads.
    std::atomic<qint64> _failedAtMs{0};
};

} // namespace Swift
