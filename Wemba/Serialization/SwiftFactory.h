#pragma once

#include "Wemba/Serialization/KeyValueFactory.h"
#include "Wemba/Serialization/Swift/Attempt.h"
#include "Wemba/Serialization/Swift/Credentials.h"
#include "Wemba/Serialization/Swift/Token.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QFuture>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QMutex>
#include <QTimer>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <utility>

class INetworkAccessManager;
class StoragePolicy;

// The factory of stores kept in an OpenStack Swift container (type "Swift",
// registered as "SWIFT"). create() makes the store directory with its
// "store.json" (readable by its owner alone: it holds the password) and a
// new container; load() opens a directory as a SwiftStore that lives on
// this factory's thread.
//
// The factory also keeps the tokens: one request per set of credentials,
// shared by every store that has them. A token is kept until a request made
// with it is refused (the store then calls refreshToken); a failed request
// is served from the cache for failedTokenRetry, then asked again.
//
// Token requests and the container creation go through the network access
// manager on this factory's thread, whichever thread asks; that thread must
// run its event loop. getToken and refreshToken may be called from any
// thread.
class SwiftFactory : public KeyValueFactory {
    Q_OBJECT

public:
    // How long the blocking steps wait; tests shorten them.
    struct Waits {
        std::chrono::milliseconds token{11000};
        std::chrono::milliseconds createRequest{11000};
        std::chrono::milliseconds failedTokenRetry{10000};
        std::chrono::milliseconds emptyCheck{50000};
        std::chrono::milliseconds clear{600000};
        std::chrono::milliseconds destroyToken{60000};
        std::chrono::milliseconds destroyRequest{66000};
    };

    SwiftFactory(INetworkAccessManager& manager, std::shared_ptr<StoragePolicy> storagePolicy, QObject* parent);
    ~SwiftFactory() override;

    // The configuration is one flat object: the credentials' keys and an
    // optional "storageLimit" (a decimal string).
    void create(const QString& path, const QJsonValue& config) override;
    LoadResult load(const QString& path, QObject* parent) override;

    // The credentials and the container of the "store.json" at jsonPath,
    // checked for loading.
    static std::pair<Swift::Credentials, QString> loadFromJson(const QString& jsonPath);

    // The cached token (or cached failure) or a new request's.
    QFuture<Swift::Token> getToken(const Swift::Credentials& credentials);
    // A new request unless one is running.
    QFuture<Swift::Token> refreshToken(const Swift::Credentials& credentials);
    // Waits at most waits().token on a local event loop; throws "Could not
    // get token" or the request's failure.
    Swift::Token synchronousGetToken(const Swift::Credentials& credentials);

    // Runs a local event loop until the future finishes or the time has
    // passed; true when it finished.
    template <typename T>
    static bool waitForFuture(const QFuture<T>& future, std::chrono::milliseconds wait)
    {
        if (future.isFinished())
            return true;
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        QFutureWatcher<T> watcher;
        QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
        timer.start(int(wait.count()));
        watcher.setFuture(future);
        if (!future.isFinished())
            loop.exec();
        return future.isFinished();
    }

    const Waits& waits() const { return _waits; }
    // Set before the factory is used.
    void setWaits(const Waits& waits) { _waits = waits; }

private:
    // A new attempt on the factory's thread with its request sent there.
    qunique_ptr<Swift::Attempt> startAttempt(const Swift::Credentials& credentials);
    // Sends an empty PUT to the URL on the factory's thread and waits for
    // its network error on a local event loop; empty when it did not finish.
    std::optional<QNetworkReply::NetworkError> putContainer(const QUrl& url, const QByteArray& token);
    static void writeStoreJson(const QString& path, const QJsonObject& config);

    INetworkAccessManager& _manager;
    std::shared_ptr<StoragePolicy> _storagePolicy;
    QMutex _mutex;
    std::map<Swift::Credentials, qunique_ptr<Swift::Attempt>> _attempts;
    Waits _waits;
};
