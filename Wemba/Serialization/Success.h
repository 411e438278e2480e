#pragma once

#include <QFuture>
#include <QFutureInterface>

// A future that has already finished with the value: the answer of a store
// that works on the caller's thread.
template <typename T>
QFuture<T> success(const T& value)
{
    QFutureInterface<T> interface(QFutureInterfaceBase::State(QFutureInterfaceBase::Started | QFutureInterfaceBase::Running));
    interface.reportResult(value);
    interface.reportFinished();
    return interface.future();
}

// A QFuture<void> that has already finished successfully.
inline QFuture<void> success()
{
    QFutureInterface<void> interface(QFutureInterfaceBase::State(QFutureInterfaceBase::Started | QFutureInterfaceBase::Running));
    interface.reportFinished();
    return interface.future();
}
