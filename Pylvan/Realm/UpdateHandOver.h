#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class QObject;

namespace Realm {

// Hands a piece of work from a pool thread to the thread of a context object
// (a realm, on the main thread) and waits for its end, so that every change
// of a realm is made on the realm's own thread, one after the other. An
// exception the work throws is thrown again to the caller, with its type.
//
//   handOver.run(realm, [&realm, user] { realm.updateUser(user); });
//
// The waiting must not outlast the application: its destructor waits on the
// main thread for the pool's running handlers, while a handler waits for the
// main thread. stop(), called on the main thread before that wait, makes
// every waiting call give up with RuntimeException "Shutting down, the change
// was not made" (its work then never runs), and so does every later call.
// Work already running finishes first. A call made on the context's thread
// runs the work at once.
class UpdateHandOver {
public:
    UpdateHandOver();
    // Stops.
    ~UpdateHandOver();
    UpdateHandOver(const UpdateHandOver&) = delete;
    UpdateHandOver& operator=(const UpdateHandOver&) = delete;

    void run(QObject& context, std::function<void()> work);
    void stop();
    bool isStopped() const;
    // The calls waiting for their work to end.
    int waiting() const;

private:
    // Shared with the work queued on the context's thread, which may run
    // after this object is gone.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool stopped = false;
        int waiting = 0;
    };
    std::shared_ptr<State> _state;
};

} // namespace Realm
