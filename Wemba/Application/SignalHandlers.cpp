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
#include <unistd.h>

namespace {

int selfPipe[2] = {-1, -1};
QMutex selfPipeMutex;

constexpr size_t alternateStackSize = 16384;
alignas(16) char alternateStack[alternateStackSize];

void writeToSelfPipe(int)
{
    const int savedErrno = errno;
    const char byte = 0;
    [[maybe_unused]] ssize_t written = write(selfPipe[1], &byte, 1);
    errno = savedErrno;
}

// Makes the pipe and installs the SIGTERM, SIGINT and SIGHUP handlers, once per
// process; returns the read end.
int install()
{
    QMutexLocker locker(&selfPipeMutex);
    if (selfPipe[0] != -1)
        return selfPipe[0];
    int fds[2];
    if (pipe(fds) != 0)
        throw RuntimeException("Couldn't open pipe: " + getPosixError(errno), {}, HERE);
    selfPipe[0] = fds[0];
    selfPipe[1] = fds[1];

    struct sigaction action {};
    action.sa_handler = writeToSelfPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A closed terminal or a service manager's hang-up: the same orderly end.
    sigaction(SIGHUP, &action, nullptr);
    return selfPipe[0];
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
    const int readEnd = install();
    _notifier = std::make_unique<QSocketNotifier>(readEnd, QSocketNotifier::Read);
    QObject::connect(_notifier.get(), &QSocketNotifier::activated,
                     &QCoreApplication::quit);
    addCrashHandler();
}

SignalHandlers::~SignalHandlers() = default;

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
