#pragma once

#include <QSocketNotifier>

#include <memory>

// Signal handling of the process:
// - SIGTERM, SIGINT and SIGHUP quit the application through its event loop. They
//   are kept blocked in every thread and read on the main thread from a signal
//   descriptor, so that no thread has to run a handler for them: a thread asleep
//   inside a library (a ThreadSanitizer build runs a handler only at the thread's
//   next intercepted call) cannot hold one up. Call blockQuitSignals first in
//   main, before any thread starts: threads inherit the blocked set. A thread
//   started earlier still receives them, and its handler ends the loop too.
//   Every event loop of the main thread quits from the first such signal on,
//   the main one included when it starts only later. Once a signal of a kind
//   has come, that kind takes its default action, so a second one ends the
//   process at once.
// - SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGQUIT, SIGSEGV and SIGBUS print the
//   description of the signal and its cause and a backtrace of at most 18
//   frames to standard error, then raise the signal again with its default
//   action (CrashReport, which calls only functions safe in a handler).
//   SIGSEGV and SIGBUS are handled on an alternate stack, so that a stack
//   overflow is reported too. Under a debugger these are not installed.
// The descriptors and the handlers stay for the life of the process. Make one
// object on the main thread after Application::init and keep it until the end.
class SignalHandlers {
public:
    // Throws RuntimeException when the pipe or the signal descriptor cannot be
    // made.
    SignalHandlers();
    ~SignalHandlers();

    SignalHandlers(const SignalHandlers&) = delete;
    SignalHandlers& operator=(const SignalHandlers&) = delete;

    // Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and so in every
    // thread it starts from now on.
    static void blockQuitSignals();

    // Installs the crash handler unless a tracer is attached to the process.
    static void addCrashHandler();

private:
    std::unique_ptr<QSocketNotifier> _signalNotifier;
    std::unique_ptr<QSocketNotifier> _pipeNotifier;
};
