#pragma once

#include <QSocketNotifier>

#include <memory>

// Signal handling of the process:
// - SIGTERM, SIGINT and SIGHUP write a byte to a self-pipe whose read end is watched
//   on the event loop and quits the application. The handlers reset on first
//   delivery, so a second signal of the same kind ends the process at once.
// - SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGQUIT, SIGSEGV and SIGBUS print the
//   description of the signal and its cause and a backtrace of at most 18
//   frames to standard error, then raise the signal again with its default
//   action (CrashReport, which calls only functions safe in a handler).
//   SIGSEGV and SIGBUS are handled on an alternate stack, so that a stack
//   overflow is reported too. Under a debugger these are not installed.
// The pipe and the handlers stay for the life of the process. Make one object
// on the main thread after Application::init and keep it until the end.
class SignalHandlers {
public:
    // Throws RuntimeException when the pipe cannot be made.
    SignalHandlers();
    ~SignalHandlers();

    SignalHandlers(const SignalHandlers&) = delete;
    SignalHandlers& operator=(const SignalHandlers&) = delete;

    // Installs the crash handler unless a tracer is attached to the process.
    static void addCrashHandler();

private:
    std::unique_ptr<QSocketNotifier> _notifier;
};
