#pragma once

#include <memory>
#include <utility>

// The deleter of QObjects held in std::unique_ptr: the object is deleted
// later, by the event loop of the thread it lives in.
template <typename T>
struct DelayedDestructor {
    void operator()(T* object) const
    {
        if (object)
            object->deleteLater();
    }
};

template <typename T>
using qunique_ptr = std::unique_ptr<T, DelayedDestructor<T>>;

// Makes a QObject owned by a std::unique_ptr that deletes it later.
template <typename T, typename... Args>
qunique_ptr<T> make_qunique(Args&&... args)
{
    return qunique_ptr<T>(new T(std::forward<Args>(args)...));
}
