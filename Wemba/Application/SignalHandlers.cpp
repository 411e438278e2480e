#include "SignalHandlers.h"

#include "Wemba/Application/CrashReport.h"
#include "Wemba/Cryptography/ByteFunctions.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

constexpr int quitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The signal descriptor, read by the main thread; and the self-pipe, written
// once a quit signal has come (by the handler of a thread that does not block
// them, or after reading the descriptor) and never read: it stays readable, so
// that an event loop that runs only later, such as the main one after a signal
// that came while a loop of the start-up ran, still quits. Both made once per
// process.
int signalDescriptor = -1;
int selfPipe[2] = {-1, -1};
QMutex descriptorsMutex;

constexpr size_t alternateStackSize = 16384;
alignas(16) char alternateStack[alternateStackSize];

sigset_t quitSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signalNumber : quitSignals)
        sigaddset(&set, signalNumber);
    return set;
}

void writeToSelfPipe(int)
{
    const int savedErrno = errno;
    const char byte = 0;
    [[maybe_unused]] ssize_t written = write(selfPipe[1], &byte, 1);
    errno = savedErrno;
}

void closeBoth(int fds[2])
{
    close(fds[0]);
    close(fds[1]);
}

// Makes the pipe and the signal descriptor, blocks the quit signals in the
// calling thread and installs their handlers, once per process.
void install()
{
    QMutexLocker locker(&descriptorsMutex);
    if (signalDescriptor != -1)
        return;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        throw RuntimeException("Couldn't open pipe: " + getPosixError(errno), {}, HERE);
    SignalHandlers::blockQuitSignals();
    const sigset_t set = quitSignalSet();
    const int descriptor = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (descriptor == -1) {
        const int error = errno;
        closeBoth(fds);
        throw RuntimeException("Couldn't open signal descriptor: " + getPosixError(error), {}, HERE);
    }
    selfPipe[0] = fds[0];
    selfPipe[1] = fds[1];
    signalDescriptor = descriptor;

    struct sigaction action {};
    action.sa_handler = writeToSelfPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    // SIGHUP: a closed terminal or a service manager's hang-up, the same
    // orderly end.
    for (int signalNumber : quitSignals)
        sigaction(signalNumber, &action, nullptr);
}

// After the first signal of a kind, a second one takes the default action:
// the main thread no longer blocks it.
void leaveToDefault(int signalNumber)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void readSignals()
{
    signalfd_siginfo infos[4];
    for (;;) {
        const ssize_t got = read(signalDescriptor, infos, sizeof infos);
        if (got <= 0)
            break;
        for (size_t i = 0; i < static_cast<size_t>(got) / sizeof(signalfd_siginfo); ++i)
            leaveToDefault(static_cast<int>(infos[i].ssi_signo));
        writeToSelfPipe(0);
    }
}

void installCrashHandler(int signalNumber, int extraFlags)
{
    struct sigaction action {};
    action.sa_sigaction = CrashReport::handle;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | extraFlags;
    sigaction(signalNumber, &action, nullptr);
}

bool tracerAttached()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    const QByteArray content = status.readAll();
    const QString text = QString::fromLatin1(content.constData(), qstrnlen(content.constData(), content.size()));
    static const QRegularExpression tracerPid(QStringLiteral("TracerPid:\\s*(\\d+)"));
    const QRegularExpressionMatch match = tracerPid.match(text);
    return match.hasMatch() && match.captured(1) != QLatin1String("0");
}

} // namespace

SignalHandlers::SignalHandlers()
{
    install();
    _signalNotifier = std::make_unique<QSocketNotifier>(signalDescriptor, QSocketNotifier::Read);
    QObject::connect(_signalNotifier.get(), &QSocketNotifier::activated, &readSignals);
    _pipeNotifier = std::make_unique<QSocketNotifier>(selfPipe[0], QSocketNotifier::Read);
    QObject::connect(_pipeNotifier.get(), &QSocketNotifier::activated, &QCoreApplication::quit);
    addCrashHandler();
}

SignalHandlers::~SignalHandlers() = default;

void SignalHandlers::blockQuitSignals()
{
    const sigset_t set = quitSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SignalHandlers::addCrashHandler()
{
    if (tracerAttached())
        return;

    for (int signalNumber : {SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGQUIT})
        installCrashHandler(signalNumber, 0);

    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = alternateStackSize;
    stack.ss_flags = 0;
    sigaltstack(&stack, nullptr);

    for (int signalNumber : {SIGSEGV, SIGBUS})
        installCrashHandler(signalNumber, SA_ONSTACK);

    // Loads what backtrace needs now, not inside the handler.
    void* frame[1];
    backtrace(frame, 1);
}
