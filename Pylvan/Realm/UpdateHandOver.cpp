#include "Pylvan/Realm/UpdateHandOver.h"

#include "Wemba/Logging/RuntimeException.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <exception>

namespace Realm {

namespace {

// One handed-over piece of work: Queued until the context's thread takes it
// (Running, then Done) or the caller gives up on it (Abandoned).
struct HandedOverWork {
    enum Stage { Queued, Running, Done, Abandoned };
    Stage stage = Queued;
    std::exception_ptr error;
};

} // namespace

UpdateHandOver::UpdateHandOver() : _state(std::make_shared<State>()) {}

UpdateHandOver::~UpdateHandOver()
{
    stop();
}

void UpdateHandOver::stop()
{
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        _state->stopped = true;
    }
    _state->changed.notify_all();
}

bool UpdateHandOver::isStopped() const
{
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->stopped;
}

int UpdateHandOver::waiting() const
{
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->waiting;
}

void UpdateHandOver::run(QObject& context, std::function<void()> work)
{
    if (isStopped())
        throw RuntimeException(QStringLiteral("Shutting down, the change was not made"), {}, HERE);
    if (QThread::currentThread() == context.thread()) {
        work();
        return;
    }
    const std::shared_ptr<State> state = _state;
    const auto handed = std::make_shared<HandedOverWork>();
    const bool queued = QMetaObject::invokeMethod(
        &context,
        [state, handed, work = std::move(work)] {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (handed->stage != HandedOverWork::Queued)
                    return;
                handed->stage = HandedOverWork::Running;
            }
            std::exception_ptr error;
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                handed->error = std::move(error);
                handed->stage = HandedOverWork::Done;
            }
            state->changed.notify_all();
        },
        Qt::QueuedConnection);
    if (!queued)
        throw RuntimeException(QStringLiteral("Could not hand the change to the realm's thread"), {}, HERE);

    std::unique_lock<std::mutex> lock(state->mutex);
    ++state->waiting;
    state->changed.wait(lock, [&] {
        return handed->stage == HandedOverWork::Done || (state->stopped && handed->stage == HandedOverWork::Queued);
    });
    --state->waiting;
    if (handed->stage != HandedOverWork::Done) {
        // Never to run: the main thread may be waiting for this very call.
        handed->stage = HandedOverWork::Abandoned;
        throw RuntimeException(QStringLiteral("Shutting down, the change was not made"), {}, HERE);
    }
    // The error moves to this thread, which throws it and frees it: the
    // realm's thread keeps no reference to free it later.
    const std::exception_ptr error = std::move(handed->error);
    lock.unlock();
    if (error)
        std::rethrow_exception(error);
}

} // namespace Realm
