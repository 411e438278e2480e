#pragma once

#include <csignal>
#include <cstddef>

// What the process writes when a fatal signal arrives. Everything here runs
// inside the signal handler, so it calls only functions that are safe there:
// the text is built by hand from static tables in a buffer on the stack and
// written with write(2), the stack with backtrace_symbols_fd. backtrace
// itself is safe once it has run one time outside a handler (it loads its
// unwinder on first use), which SignalHandlers::addCrashHandler sees to.
// This file's object must reference nothing else: a test lists its symbols.
class CrashReport {
public:
    // The signal handler: the description of the signal and its cause, then
    // at most 18 frames of the stack (the handler and the signal trampoline
    // left out) on standard error; then the signal again, with its default
    // action.
    static void handle(int signalNumber, siginfo_t* info, void* context);

    // The one-line description of a signal and its cause, as the C library's
    // psiginfo prints it without a prefix (its untranslated text), with the
    // line feed. Writes at most size - 1 bytes and a terminating zero;
    // returns the length written.
    static size_t describe(const siginfo_t& info, char* buffer, size_t size);

    // Frames captured, and the innermost ones left out of the report.
    static constexpr int capturedFrames = 20;
    static constexpr int skippedFrames = 2;
};
