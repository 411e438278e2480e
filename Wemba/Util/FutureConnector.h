#pragma once

#include "Wemba/Util/Watcher.h"

#include <QFuture>
#include <QMetaType>
#include <QObject>

#include <functional>

Q_DECLARE_METATYPE(std::function<void()>)

// Ties futures to promises (or other callables) without any owner's thread:
// one process-wide object on its own thread, "FutureConnector", started on the
// first instance() and quit and joined when the process exits.
//
//   Promise<QByteArray> promise;
//   FutureConnector::instance()->connect(store.read(key), promise, promise);
//   return promise.future();
//
// connect() may be called from any thread; the callbacks all run on the
// connector's thread, so a slow one delays every other continuation. What a
// success callback throws goes to the failure callback; what a failure
// callback throws is logged at Error and dropped (see Watcher::Bag).
class FutureConnector : public QObject {
    Q_OBJECT
public:
    static FutureConnector* instance();

    // Calls success with the future's result, or failure with its exception,
    // on the connector's thread. Both are callables or promises; the common
    // use passes two promises, or one promise twice.
    template <typename T, typename Success, typename Failure>
    void connect(const QFuture<T>& future, Success success, Failure failure)
    {
        const std::function<void()> function = [this, future, success, failure]() {
            handler(future, success, failure);
        };
        QMetaObject::invokeMethod(this, "execOnOwnThread", Qt::QueuedConnection,
                                  Q_ARG(std::function<void()>, function));
    }

    // The part of connect() that runs on the connector's thread.
    template <typename T, typename Success, typename Failure>
    void handler(const QFuture<T>& future, Success success, Failure failure)
    {
        _bag.watch(future, std::move(success), std::move(failure));
    }

    Q_INVOKABLE void execOnOwnThread(const std::function<void()>& function);

private:
    FutureConnector();

    Watcher::Bag<FutureConnector> _bag;
};
