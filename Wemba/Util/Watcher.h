#pragma once

#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/Promise.h"

#include <QException>
#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QTimer>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// The consumer's side of futures. An owner object keeps one Watcher::Bag; each
// future it waits for gets a watcher in the bag that calls back into the owner,
// on the owner's thread, when the future finishes, fails or times out:
//
//   class Downloader : public QObject {
//       Watcher::Bag<Downloader> _watchers{this};
//       void onData(const QByteArray& data);
//       void onError(const Exception& e);
//       void start() { _watchers.watch(_store.read(key), &Downloader::onData, &Downloader::onError, 5000); }
//   };
//
// A callback is
// - a pointer to a member function of the owner; success takes the result
//   (nothing for void), failure takes const Exception& (or nothing);
// - any other callable, called with the same arguments; a failure callable
//   may also take const RuntimeException&;
// - a Promise of the matching type: success gives it the result, failure the
//   exception.
//
// Exactly one callback runs per watched future. Failures are:
// - the exception the future carries (a clone of what the producer reported);
// - "Canceled" for a future cancelled without an exception;
// - "Timed out" when the time-out fires first (the future itself is left
//   running; its later outcome goes nowhere);
// - an exception thrown by the success callback.
// Exceptions outside the Exception family become RuntimeExceptions. An
// exception thrown by a failure callback is logged at Error and goes no
// further, so nothing escapes into the event loop.
//
// Destroying the owner destroys the bag and its watchers: no callback reaches
// a destroyed owner.
namespace Watcher {

namespace Callbacks {

// The exception in flight as a member of the Exception family. Qt's own
// exceptions (for example QUnhandledException from a pool task) carry no text
// and become a RuntimeException with an empty message; other standard
// exceptions keep their what() as the message.
inline std::unique_ptr<Exception> capture(const std::exception_ptr& thrown)
{
    try {
        std::rethrow_exception(thrown);
    } catch (const Exception& e) {
        return std::unique_ptr<Exception>(e.clone());
    } catch (const QException&) {
        return std::make_unique<RuntimeException>(QString(), std::map<QString, QString>{}, HERE);
    } catch (const std::exception& e) {
        return std::make_unique<RuntimeException>(QString::fromLocal8Bit(e.what()), std::map<QString, QString>{},
                                                  HERE);
    } catch (...) {
        return std::make_unique<RuntimeException>(QString(), std::map<QString, QString>{}, HERE);
    }
}

// The exception a finished, cancelled future carries, or "Canceled" when it
// carries none.
template <typename R>
std::unique_ptr<Exception> failureOf(QFuture<R> future)
{
    try {
        future.waitForFinished();
    } catch (...) {
        return capture(std::current_exception());
    }
    return std::make_unique<RuntimeException>(QStringLiteral("Canceled"), std::map<QString, QString>{}, HERE);
}

// A pointer to a member function of the owner, made callable.
template <typename Owner, typename Member>
struct BoundMember {
    Owner* owner;
    Member member;

    template <typename... Args>
    auto operator()(Args&&... args) const -> decltype((owner->*member)(std::forward<Args>(args)...))
    {
        return (owner->*member)(std::forward<Args>(args)...);
    }
};

template <typename Owner, typename Callback>
auto bind(Owner* owner, Callback callback)
{
    if constexpr (std::is_member_function_pointer<Callback>::value)
        return BoundMember<Owner, Callback>{owner, callback};
    else
        return callback;
}

template <typename R, typename Success>
void callSuccess(Success& success, QFuture<R> future)
{
    if constexpr (std::is_void<R>::value) {
        if constexpr (IsPromise<Success>::value)
            success.setResult();
        else
            success();
    } else {
        if constexpr (IsPromise<Success>::value)
            success.setResult(future.result());
        else
            success(future.result());
    }
}

template <typename Failure>
void callFailure(Failure& failure, const Exception& exception)
{
    if constexpr (IsPromise<Failure>::value) {
        failure.setException(exception);
    } else if constexpr (std::is_invocable<Failure&, const Exception&>::value) {
        failure(exception);
    } else if constexpr (std::is_invocable<Failure&, const RuntimeException&>::value) {
        if (auto runtimeException = dynamic_cast<const RuntimeException*>(&exception))
            failure(*runtimeException);
        else
            failure(RuntimeException(exception.event()));
    } else {
        static_assert(std::is_invocable<Failure&>::value,
                      "A failure callback takes const Exception&, const RuntimeException& or nothing");
        failure();
    }
}

// Calls the failure callback; what it throws is logged and dropped.
template <typename Failure>
void deliverFailure(Failure& failure, const Exception& exception)
{
    try {
        callFailure(failure, exception);
    } catch (...) {
        const std::unique_ptr<Exception> thrown = capture(std::current_exception());
        const Exception& e = *thrown;
        LOG_ERROR("Failure handler has thrown an exception: ", e.message());
    }
}

// Calls success with the outcome of the finished future, or failure with its
// exception, with "Canceled", or with what success threw.
template <typename R, typename Success, typename Failure>
void deliver(const QFuture<R>& future, Success& success, Failure& failure)
{
    std::unique_ptr<Exception> error;
    if (future.isCanceled()) {
        error = failureOf(future);
    } else if constexpr (!std::is_void<R>::value) {
        if (future.resultCount() == 0)
            error = std::make_unique<RuntimeException>(QStringLiteral("Finished without a result"),
                                                       std::map<QString, QString>{}, HERE);
    }
    if (!error) {
        try {
            callSuccess(success, future);
            return;
        } catch (...) {
            error = capture(std::current_exception());
        }
    }
    deliverFailure(failure, *error);
}

} // namespace Callbacks

// Carries the meta-object of every bag.
class BagBase : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
};

// The watchers of one owner (of class T, a QObject). Create it on the owner's
// thread with the owner as parent, and use it only there.
template <typename T>
class Bag : public BagBase {
public:
    explicit Bag(T* owner) : BagBase(owner) {}

    // Calls success or failure, on the owner's thread, when the future ends
    // or, with a time-out (in milliseconds), when that time has passed first.
    template <typename R, typename Success, typename Failure>
    void watch(const QFuture<R>& future, Success success, Failure failure,
               std::optional<int> timeoutMs = std::nullopt)
    {
        T* owner = static_cast<T*>(parent());
        auto boundSuccess = Callbacks::bind(owner, std::move(success));
        auto boundFailure = Callbacks::bind(owner, std::move(failure));
        using WatcherType = MyWatcher<R, decltype(boundSuccess), decltype(boundFailure)>;
        auto watcher = new WatcherType(this, std::move(boundSuccess), std::move(boundFailure));
        if (timeoutMs)
            watcher->_timer = new QTimer(watcher);
        QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, &WatcherType::onFinished);
        watcher->setFuture(future);
        if (timeoutMs) {
            QObject::connect(watcher->_timer, &QTimer::timeout, watcher, &WatcherType::abort);
            watcher->_timer->setSingleShot(true);
            watcher->_timer->start(*timeoutMs);
        }
    }

private:
    template <typename R, typename Success, typename Failure>
    class MyWatcher : public QFutureWatcher<R> {
    public:
        MyWatcher(QObject* parent, Success success, Failure failure)
            : QFutureWatcher<R>(parent), _success(std::move(success)), _failure(std::move(failure))
        {
        }

        void onFinished()
        {
            if (!finish())
                return;
            Callbacks::deliver(this->future(), _success, _failure);
        }

        void abort()
        {
            if (!finish())
                return;
            Callbacks::deliverFailure(_failure, RuntimeException(QStringLiteral("Timed out"), {}, HERE));
        }

        Success _success;
        Failure _failure;
        QTimer* _timer = nullptr;

    private:
        // True for the first of the future's end and the time-out only.
        bool finish()
        {
            if (_finished)
                return false;
            _finished = true;
            if (_timer)
                _timer->stop();
            this->deleteLater();
            return true;
        }

        bool _finished = false;
    };
};

} // namespace Watcher
