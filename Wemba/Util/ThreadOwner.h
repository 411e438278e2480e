#pragma once

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Util/DelayedDestructor.h"

#include <QObject>
#include <QString>
#include <QThread>

#include <memory>

// Gives a QObject (without parent) a named thread of its own for its whole
// life: moves it there and starts the thread. On destruction the object is
// deleted on its own thread, after every event already queued for it, and
// its destroyed signal ends the thread, which is then joined (an object
// whose thread has already ended is deleted at once). Calls to the
// object from other threads go through queued connections or
// QMetaObject::invokeMethod. Construct and destroy on the owner's thread.
template <typename T>
class ThreadOwner {
public:
    // Throws RuntimeException "Nullptr passed to ThreadOwner" for a null object.
    ThreadOwner(std::unique_ptr<T, DelayedDestructor<T>> object, const QString& threadName, QObject* parent = nullptr)
        : _thread(new QThread(parent))
    {
        if (!object)
            throw RuntimeException("Nullptr passed to ThreadOwner", {}, HERE);
        _object = std::move(object);
        _thread->setObjectName(threadName);
        QThread* thread = _thread.get();
        QObject::connect(
            _object.get(), &QObject::destroyed, thread, [thread]() { thread->exit(0); }, Qt::DirectConnection);
        _object->moveToThread(thread);
        thread->start(QThread::InheritPriority);
    }

    ~ThreadOwner()
    {
        // A thread that has already ended runs no event loop that would
        // delete the object later: it goes at once.
        if (_object && _thread && _thread->isFinished())
            delete _object.release();
        else if (_object)
            _object.release()->deleteLater();
        if (_thread) {
            _thread->requestInterruption();
            _thread->wait();
            _thread.release()->deleteLater();
        }
    }

    ThreadOwner(const ThreadOwner&) = delete;
    ThreadOwner& operator=(const ThreadOwner&) = delete;

    T* get() const { return _object.get(); }
    T* operator->() const { return _object.get(); }
    T& operator*() const { return *_object; }

private:
    std::unique_ptr<QThread, DelayedDestructor<QThread>> _thread;
    std::unique_ptr<T, DelayedDestructor<T>> _object;
};
