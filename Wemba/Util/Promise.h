#pragma once

#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/PromiseInterface.h"

#include <QFuture>
#include <QFutureInterface>
#include <QString>

#include <memory>
#include <type_traits>

// The producer's handle of an asynchronous result. A function that answers
// later makes a promise, hands it (by value) to the code that does the work,
// often on another thread, and returns future() at once:
//
//   QFuture<QByteArray> Store::read(Key key)
//   {
//       Promise<QByteArray> promise;
//       QMetaObject::invokeMethod(_worker, "read", Qt::QueuedConnection,
//                                 Q_ARG(Key, key), Q_ARG(Promise<QByteArray>, promise));
//       return promise.future();
//   }
//
// Copies share one interface. It finishes exactly once: by setResult, by
// setException, or, when the last copy goes away unfinished, with a
// RuntimeException carrying the abandon message. A finished future that
// carries an exception counts as cancelled for Qt.
//
// Any thread may finish a promise. A Promise<T> passed through a queued call
// must be a registered meta-type under its own name:
//   Q_DECLARE_METATYPE(Promise<QByteArray>)                    (at global scope)
//   qRegisterMetaType<Promise<QByteArray>>("Promise<QByteArray>");
template <typename T>
class Promise {
public:
    using ResultType = T;

    static QString defaultAbandonMessage()
    {
        return QStringLiteral("The promise was destroyed before it finished.");
    }

    explicit Promise(const QString& abandonMessage = defaultAbandonMessage())
        : _interface(std::make_shared<PromiseInterface<T>>(abandonMessage))
    {
    }

    // May be taken any number of times.
    QFuture<T> future() const { return _interface->future(); }

    // Reports the value, unless the promise already finished, and finishes.
    template <typename U = T, typename = std::enable_if_t<!std::is_void<U>::value>>
    void setResult(const U& value) const
    {
        if (!(_interface->isCanceled() || _interface->isFinished()))
            _interface->reportResult(value);
        _interface->reportFinished();
    }

    // Finishes a Promise<void>.
    template <typename U = T, typename = std::enable_if_t<std::is_void<U>::value>>
    void setResult() const
    {
        _interface->reportFinished();
    }

    // Reports (a clone of) the exception and finishes; ignored when the
    // promise already finished.
    void setException(const Exception& e) const
    {
        _interface->reportException(e);
        _interface->reportFinished();
    }

private:
    std::shared_ptr<PromiseInterface<T>> _interface;
};

// A future that has already failed with a RuntimeException of that message.
template <typename T>
QFuture<T> failure(const QString& message)
{
    QFutureInterface<T> interface(QFutureInterfaceBase::State(QFutureInterfaceBase::Started | QFutureInterfaceBase::Running));
    interface.reportException(RuntimeException(message, {}, HERE));
    interface.reportFinished();
    return interface.future();
}

// A future that has already failed with a clone of e.
template <typename T>
QFuture<T> failure(const Exception& e)
{
    QFutureInterface<T> interface(QFutureInterfaceBase::State(QFutureInterfaceBase::Started | QFutureInterfaceBase::Running));
    interface.reportException(e);
    interface.reportFinished();
    return interface.future();
}

template <typename T>
struct IsPromise : std::false_type {};
template <typename T>
struct IsPromise<Promise<T>> : std::true_type {};
