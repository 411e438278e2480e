#pragma once

// What a call threw, or what a future failed with, as the message tests
// compare against.

#include "Wemba/Logging/Exception.h"

#include <QFuture>
#include <QString>

#include <exception>
#include <functional>
#include <type_traits>

namespace TestSupport {

// The message of the exception the call threw; "<nothing thrown>" when it
// returned normally.
inline QString thrownMessage(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Exception& e) {
        return e.message();
    }
    return QStringLiteral("<nothing thrown>");
}

// The message of the exception a future finished with (waiting for it);
// empty on success.
template <typename T>
QString failureOf(QFuture<T> future)
{
    try {
        future.waitForFinished();
        if constexpr (!std::is_void<T>::value)
            future.result();
    } catch (const Exception& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QStringLiteral("foreign exception: ") + e.what();
    }
    return QString();
}

} // namespace TestSupport
