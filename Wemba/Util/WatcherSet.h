#pragma once

#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/DelayedDestructor.h"
#include "Wemba/Util/Watcher.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <type_traits>

namespace Watcher {

template <typename V>
struct SetSuccess {
    using Type = std::function<void(V)>;
};
template <>
struct SetSuccess<void> {
    using Type = std::function<void()>;
};

// Carries the meta-object of every set.
class SetBase : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
};

// Watches futures of type V, each added under a key of type K, with plain
// callbacks. Every pending failure callback is called with "Disconnected"
// when the set is destroyed, so whoever waits on a callback always hears.
// Callbacks run on the set's thread; use the set only there.
//
// A future that fails with an exception outside the Exception family reaches
// the failure callback as a RuntimeException with an empty message; one that
// is cancelled without an exception as "Canceled".
template <typename K, typename V>
class Set : public SetBase {
public:
    using Success = typename SetSuccess<V>::Type;
    using Failure = std::function<void(const Exception&)>;

    explicit Set(QObject* parent = nullptr) : SetBase(parent) {}

    ~Set() override
    {
        for (auto& entry : _watchers)
            Callbacks::deliverFailure(entry.second->_failure,
                                      RuntimeException(QStringLiteral("Disconnected"), {}, HERE));
        _watchers.clear();
        for (auto& entry : _finished)
            Callbacks::deliverFailure(entry.second.failure,
                                      RuntimeException(QStringLiteral("Disconnected"), {}, HERE));
        _finished.clear();
    }

    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;

    void watch(const K& key, const QFuture<V>& future, Success success, Failure failure)
    {
        if (future.isFinished()) {
            // A future that has finished already needs no watcher (each costs
            // the process a look-up of the processor count): its outcome is
            // delivered from the event loop all the same.
            const quint64 id = ++_lastFinished;
            _finished.emplace(id, Finished{future, std::move(success), std::move(failure)});
            QMetaObject::invokeMethod(
                this, [this, id] { deliverFinished(id); }, Qt::QueuedConnection);
            return;
        }
        auto watcher = new MyWatcher(this, std::move(success), std::move(failure), key);
        QObject::connect(watcher, &QFutureWatcherBase::finished, this, &Set::finished);
        watcher->setFuture(future);
        _watchers.emplace(watcher, std::unique_ptr<MyWatcher, DelayedDestructor<MyWatcher>>(watcher));
    }

    // Handles the end of the future of the watcher that sent the signal.
    void finished()
    {
        auto it = _watchers.find(sender());
        if (it == _watchers.end())
            return;
        std::unique_ptr<MyWatcher, DelayedDestructor<MyWatcher>> watcher = std::move(it->second);
        _watchers.erase(it);
        // A callback may destroy the set, and the watcher with it.
        QPointer<MyWatcher> alive(watcher.get());
        if (watcher->future().isCanceled())
            watcher->callFailed();
        else
            Callbacks::deliver(watcher->future(), watcher->_success, watcher->_failure);
        if (!alive)
            watcher.release();
    }

private:
    struct Finished {
        QFuture<V> future;
        Success success;
        Failure failure;
    };

    // Delivers the outcome of a future that had finished when it was watched.
    void deliverFinished(quint64 id)
    {
        auto it = _finished.find(id);
        if (it == _finished.end())
            return;
        // A callback may destroy the set: nothing of it is used afterwards.
        Finished entry = std::move(it->second);
        _finished.erase(it);
        if (entry.future.isCanceled())
            Callbacks::deliverFailure(entry.failure, *Callbacks::failureOf(entry.future));
        else
            Callbacks::deliver(entry.future, entry.success, entry.failure);
    }

    class MyWatcher : public QFutureWatcher<V> {
    public:
        MyWatcher(QObject* parent, Success success, Failure failure, const K& key)
            : QFutureWatcher<V>(parent), _success(std::move(success)), _failure(std::move(failure)), _key(key)
        {
        }

        // Hands the exception the future carries to the failure callback.
        void callFailed() const
        {
            const std::unique_ptr<Exception> exception = Callbacks::failureOf(this->future());
            Callbacks::deliverFailure(_failure, *exception);
        }

        Success _success;
        Failure _failure;
        K _key;
    };

    std::map<const QObject*, std::unique_ptr<MyWatcher, DelayedDestructor<MyWatcher>>> _watchers;
    std::map<quint64, Finished> _finished;
    quint64 _lastFinished = 0;
};

} // namespace Watcher
