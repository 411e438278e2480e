#pragma once

#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/DelayedDestructor.h"
#include "Wemba/Util/Watcher.h"

#include <QFuture>
#include <QFutureInterface>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <type_traits>
#include <vector>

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

    // Watchers kept for later futures once theirs has finished: making one
    // costs the process a look-up of the processor count.
    static constexpr std::size_t spareWatchers = 8;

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
        std::unique_ptr<MyWatcher, DelayedDestructor<MyWatcher>> watcher;
        if (!_spare.empty()) {
            watcher = std::move(_spare.back());
            _spare.pop_back();
        } else {
            watcher.reset(new MyWatcher(this));
            QObject::connect(watcher.get(), &QFutureWatcherBase::finished, this, &Set::finished);
        }
        watcher->_success = std::move(success);
        watcher->_failure = std::move(failure);
        watcher->_key = key;
        watcher->setFuture(future);
        MyWatcher* const raw = watcher.get();
        _watchers.emplace(raw, std::move(watcher));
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
        if (!alive) {
            watcher.release();
            return;
        }
        // The set lives on (it owns the watcher): the watcher waits for the
        // next future, holding neither callbacks nor the finished result.
        if (_spare.size() < spareWatchers) {
            watcher->clear(_idle.future());
            _spare.push_back(std::move(watcher));
        }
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
        explicit MyWatcher(QObject* parent) : QFutureWatcher<V>(parent) {}

        // Drops the callbacks, the key and the finished future (its result
        // with it) for one that never starts: a future that has finished or
        // been cancelled would post its events to the watcher again, and they
        // could reach it once it watches the next one.
        void clear(const QFuture<V>& idle)
        {
            _success = Success();
            _failure = Failure();
            _key = K();
            this->setFuture(idle);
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
    std::vector<std::unique_ptr<MyWatcher, DelayedDestructor<MyWatcher>>> _spare;
    // Never started: what spare watchers watch.
    QFutureInterface<V> _idle;
    std::map<quint64, Finished> _finished;
    quint64 _lastFinished = 0;
};

} // namespace Watcher
