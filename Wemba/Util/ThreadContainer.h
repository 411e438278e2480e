#pragma once

#include <QThread>

#include <memory>

// Owns a QThread; on destruction asks its event loop to quit, waits for it to
// end (without a time limit) and destroys it.
class ThreadContainer {
public:
    explicit ThreadContainer(std::unique_ptr<QThread> thread);
    ~ThreadContainer();

    ThreadContainer(const ThreadContainer&) = delete;
    ThreadContainer& operator=(const ThreadContainer&) = delete;

    QThread* thread() const { return _thread.get(); }

private:
    std::unique_ptr<QThread> _thread;
};
