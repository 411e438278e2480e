#include "Wemba/Application/SignalHandlers.h"

#include "Support/ChildApplication.h"
#include "Support/ChildProcess.h"
#include "Wemba/Application/CrashReport.h"
#include "Wemba/Logging/RuntimeException.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <climits>
#include <csignal>
#include <map>
#include <cstdio>
#include <cstring>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <thread>
#include <vector>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace SignalHandlersTestLocal {

namespace {

QCoreApplication* makeApplication()
{
    return new TestSupport::ChildApplication("child");
}

const int fatalSignals[] = {SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGQUIT, SIGSEGV, SIGBUS};

struct sigaction currentAction(int signalNumber)
{
    struct sigaction action {};
    sigaction(signalNumber, nullptr, &action);
    return action;
}

// Says the child is ready for the signal and runs the event loop.
int runUntilQuit(QCoreApplication* app)
{
    fprintf(stderr, "ready\n");
    return app->exec();
}

// Reports the end of the event loop; with "linger" it then waits 30 seconds
// for the second signal, which must kill the child, and gives 3 if it did not
// come.
int ended(const QStringList& args, int code)
{
    fprintf(stderr, "exec returned %d\n", code);
    if (args.value(0) != "linger")
        return code;
    for (int i = 0; i < 3000; ++i)
        QThread::msleep(10);
    return 3;
}

// Runs the event loop until a quit signal.
TEST_CHILD(quitOnSignal)
{
    SignalHandlers::blockQuitSignals();
    QCoreApplication* app = makeApplication();
    SignalHandlers handlers;
    return ended(args, runUntilQuit(app));
}

// Four threads asleep in a futex of their own, a wait no sanitizer sees,
// while the main thread is kept running, so that the kernel hands a signal to
// one of the sleepers if it can.
TEST_CHILD(quitWhileThreadsSleepInAFutex)
{
    SignalHandlers::blockQuitSignals();
    QCoreApplication* app = makeApplication();
    SignalHandlers handlers;
    std::atomic<int> word{0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < 4; ++i)
        sleepers.emplace_back([&word] {
            while (word.load() == 0)
                syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
        });
    QTimer spin;
    QObject::connect(&spin, &QTimer::timeout, [] {
        QElapsedTimer running;
        running.start();
        while (running.nsecsElapsed() < 2000000) {
        }
    });
    spin.start(0);
    const int code = runUntilQuit(app);
    word.store(1);
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    for (std::thread& sleeper : sleepers)
        sleeper.join();
    return ended(args, code);
}

// A thread started before the signals were blocked, and so the only one that
// can receive them, asleep in a read; it stays while the child lingers.
TEST_CHILD(quitThroughAThreadStartedEarlier)
{
    int wake[2];
    if (pipe(wake) != 0)
        return 4;
    std::thread early([&wake] {
        char byte;
        while (read(wake[0], &byte, 1) != 1) {
        }
    });
    SignalHandlers::blockQuitSignals();
    QCoreApplication* app = makeApplication();
    SignalHandlers handlers;
    const int code = ended(args, runUntilQuit(app));
    [[maybe_unused]] ssize_t written = write(wake[1], "x", 1);
    early.join();
    return code;
}

// The signal comes while a loop runs before the main one, which must still
// quit when it starts.
TEST_CHILD(quitAfterAnEarlierLoop)
{
    SignalHandlers::blockQuitSignals();
    QCoreApplication* app = makeApplication();
    SignalHandlers handlers;
    QEventLoop earlier;
    fprintf(stderr, "ready\n");
    earlier.exec();
    return ended(args, app->exec());
}

struct QuitCase {
    const char* name;
    const char* child;
    int signal;
};

void PrintTo(const QuitCase& quitCase, std::ostream* out)
{
    *out << quitCase.name;
}

class QuitSignal : public ::testing::TestWithParam<QuitCase> {};

TEST_P(QuitSignal, firstSignalEndsTheEventLoopNormally)
{
    TestSupport::ChildProcess child(GetParam().child);
    child.start();
    ASSERT_TRUE(child.waitForErr("ready\n", 20000)) << child.currentErr().constData();
    child.kill(GetParam().signal);
    const TestSupport::ChildResult result = child.wait(20000);
    EXPECT_FALSE(result.timedOut) << result.err.constData();
    EXPECT_TRUE(result.exited) << result.err.constData();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.err.contains("exec returned 0"));
}

TEST_P(QuitSignal, secondSignalKillsTheProcess)
{
    TestSupport::ChildProcess child(GetParam().child, {"linger"});
    child.start();
    ASSERT_TRUE(child.waitForErr("ready\n", 20000)) << child.currentErr().constData();
    child.kill(GetParam().signal);
    ASSERT_TRUE(child.waitForErr("exec returned 0", 20000)) << child.currentErr().constData();
    child.kill(GetParam().signal);
    const TestSupport::ChildResult result = child.wait();
    EXPECT_TRUE(result.signaled) << result.err.constData();
    EXPECT_EQ(result.signal, GetParam().signal);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuitSignal,
                         ::testing::Values(QuitCase{"SIGTERM", "quitOnSignal", SIGTERM},
                                           QuitCase{"SIGINT", "quitOnSignal", SIGINT},
                                           QuitCase{"SIGHUP", "quitOnSignal", SIGHUP},
                                           QuitCase{"SleepersInAFutex", "quitWhileThreadsSleepInAFutex", SIGTERM},
                                           QuitCase{"ThreadStartedEarlier", "quitThroughAThreadStartedEarlier",
                                                    SIGTERM},
                                           QuitCase{"DuringAnEarlierLoop", "quitAfterAnEarlierLoop", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no file descriptor left, making the self-pipe fails.
TEST_CHILD(noDescriptorsLeft)
{
    const int firstFree = dup(STDERR_FILENO);
    close(firstFree);
    rlimit limits{};
    getrlimit(RLIMIT_NOFILE, &limits);
    const rlimit oldLimits = limits;
    limits.rlim_cur = static_cast<rlim_t>(firstFree);
    setrlimit(RLIMIT_NOFILE, &limits);
    try {
        SignalHandlers handlers;
    } catch (const RuntimeException& e) {
        // The sanitizers need descriptors of their own to check the exception.
        setrlimit(RLIMIT_NOFILE, &oldLimits);
        fprintf(stderr, "%s\n", e.message().toUtf8().constData());
        return 0;
    }
    return 1;
}

TEST(SignalHandlers, pipeThatCannotBeMadeThrows)
{
    const TestSupport::ChildResult result = TestSupport::runChild("noDescriptorsLeft");
    ASSERT_TRUE(result.exited) << result.err.constData();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.err.startsWith("Couldn't open pipe: " + QByteArray(strerror(EMFILE)) + "\n"))
        << result.err.constData();
}

// Calls itself depth times, then touches a page without access rights.
__attribute__((noinline)) int crashAtDepth(int depth)
{
    if (depth > 0) {
        volatile int result = crashAtDepth(depth - 1);
        return result + 1;
    }
    static char* page = static_cast<char*>(
        mmap(nullptr, static_cast<size_t>(getpagesize()), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    return *reinterpret_cast<volatile char*>(page);
}

__attribute__((noinline)) int overflowStack(int depth)
{
    volatile char buffer[512];
    buffer[0] = static_cast<char>(depth);
    // Never false; keeps the compiler from seeing the recursion as endless.
    if (depth >= 0)
        return overflowStack(depth + 1) + buffer[0];
    return buffer[0];
}

__attribute__((noinline, no_sanitize_undefined)) int divide(int dividend, int divisor)
{
    return dividend / divisor;
}

TEST_CHILD(crash)
{
    SignalHandlers::addCrashHandler();
    fprintf(stderr, "installed\n");
    const QString how = args.value(0);
    if (how == "segv")
        return crashAtDepth(30);
    if (how == "overflow")
        return overflowStack(0);
    if (how == "abort")
        abort();
    if (how == "fpe") {
        volatile int zero = 0;
        return divide(1, zero);
    }
    return 0;
}

struct CrashCase {
    const char* how;
    int signal;
    // The whole first line of the report.
    const char* line;
};

class CrashHandler : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashHandler, printsTheDescriptionAndAtMost18FramesThenDiesByTheSignal)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer takes over fatal signals: it reports the handler's output calls as "
                    "signal-unsafe and exits instead of letting the process die by the signal";
#endif
    const CrashCase& c = GetParam();
    const TestSupport::ChildResult result = TestSupport::runChild("crash", {c.how});
    ASSERT_TRUE(result.signaled) << result.err.constData();
    EXPECT_EQ(result.signal, c.signal);

    QList<QByteArray> lines = result.err.split('\n');
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    ASSERT_GE(lines.size(), 3) << result.err.constData();
    EXPECT_EQ(lines.takeFirst(), "installed");
    // The signal's description, then its cause and the fault address or the sender.
    const QString line = QString::fromUtf8(lines.takeFirst());
    EXPECT_TRUE(line.startsWith(strsignal(c.signal))) << result.err.constData();
    const QString pattern = QString::fromLatin1(c.line).replace("UID", QString::number(getuid()));
    EXPECT_TRUE(QRegularExpression("^" + pattern + "$").match(line).hasMatch()) << line.toStdString();
    EXPECT_GE(lines.size(), 1);
    EXPECT_LE(lines.size(), 18) << result.err.constData();
    if (QByteArray(c.how) == "segv") { // 30 frames deep: the trace is cut at 18
        EXPECT_EQ(lines.size(), 18) << result.err.constData();
    }
    for (const QByteArray& line : lines)
        EXPECT_TRUE(line.contains("[0x")) << "not a backtrace line: " << line.constData();
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashHandler,
                         ::testing::Values(
                             CrashCase{"segv", SIGSEGV,
                                       R"(Segmentation fault \(Invalid permissions for mapped object \[0x[0-9a-f]+\]\))"},
                             CrashCase{"overflow", SIGSEGV,
                                       R"(Segmentation fault \((Address not mapped to object|Invalid permissions for mapped object) \[0x[0-9a-f]+\]\))"},
                             CrashCase{"abort", SIGABRT, R"(Aborted \(Signal sent by tkill\(\) [1-9][0-9]* UID\))"},
                             CrashCase{"fpe", SIGFPE, R"(Floating point exception \(Integer divide by zero \[0x[0-9a-f]+\]\))"}),
                         [](const auto& info) { return std::string(info.param.how); });

// What the C library's psiginfo prints for the signal information.
QByteArray psiginfoText(const siginfo_t& info)
{
    QTemporaryFile file;
    EXPECT_TRUE(file.open());
    fflush(stderr);
    const int savedStderr = dup(STDERR_FILENO);
    dup2(file.handle(), STDERR_FILENO);
    psiginfo(&info, nullptr);
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);
    file.seek(0);
    return file.readAll();
}

TEST(CrashReport, describesEverySignalAndCauseAsTheCLibraryDoes)
{
    const int codes[] = {SI_ASYNCNL, SI_TKILL, SI_SIGIO, SI_ASYNCIO, SI_MESGQ, SI_TIMER, SI_QUEUE, SI_USER,
                         1,          2,        3,        4,          5,        6,        7,        8,
                         9,          10,       SI_KERNEL, 4242,      -4242};
    int compared = 0;
    for (int signalNumber : fatalSignals)
        for (int code : codes)
            for (int variant = 0; variant < 2; ++variant) {
                siginfo_t info;
                memset(&info, 0, sizeof info);
                info.si_signo = signalNumber;
                info.si_code = code;
                if (signalNumber == SIGILL || signalNumber == SIGFPE || signalNumber == SIGSEGV
                    || signalNumber == SIGBUS) {
                    info.si_addr = variant == 0 ? nullptr : reinterpret_cast<void*>(0x7ffd1234abcdul);
                } else {
                    info.si_pid = variant == 0 ? 0 : 123456;
                    info.si_uid = variant == 0 ? 0 : 4000000000u;
                }
                char buffer[256];
                const size_t length = CrashReport::describe(info, buffer, sizeof buffer);
                EXPECT_EQ(QByteArray(buffer, int(length)), psiginfoText(info))
                    << "signal " << signalNumber << " code " << code;
                EXPECT_EQ(buffer[length], '\0');
                ++compared;
            }
    EXPECT_EQ(compared, 7 * 21 * 2);
}

TEST(CrashReport, cutsTheDescriptionToTheBuffer)
{
    siginfo_t info;
    memset(&info, 0, sizeof info);
    info.si_signo = SIGSEGV;
    info.si_code = SEGV_MAPERR;
    char buffer[12];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(CrashReport::describe(info, buffer, 8), 7u);
    EXPECT_STREQ(buffer, "Segment");
    EXPECT_EQ(buffer[8], 'x');
    EXPECT_EQ(CrashReport::describe(info, buffer, 0), 0u);
}

#ifdef WEMBA_LIBRARY
// The signal handler's object may reference only functions that are safe in
// a signal handler: write(2), signal, raise, the two stack-trace functions
// (backtrace being loaded before the handler is installed), a few memory
// functions the compiler may call for copies, and the sanitizers' own hooks.
TEST(CrashReport, handlerCallsOnlyFunctionsSafeInASignalHandler)
{
    QProcess nm;
    nm.start("nm", {"-u", "-A", WEMBA_LIBRARY});
    ASSERT_TRUE(nm.waitForFinished(60000));
    ASSERT_EQ(nm.exitCode(), 0) << nm.readAllStandardError().constData();
    QSet<QString> safe = {"write", "signal", "__sysv_signal", "bsd_signal", "raise", "backtrace",
                                "backtrace_symbols_fd", "memcpy", "memmove", "memset", "strlen",
                                "__stack_chk_fail", "_GLOBAL_OFFSET_TABLE_",
                                // Data, not a function: the version tag every user of Qt's headers refers to.
                                "qt_version_tag"};
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer gives every function a landing pad that records its exit
    // when an exception passes; nothing in the handler throws, so they never run.
    safe += {"_Unwind_Resume", "__gxx_personality_v0"};
#endif
    const QRegularExpression instrumentation("^__(asan|ubsan|tsan|sanitizer|msan)_|^__gcov_");
    int symbols = 0;
    QStringList unsafe;
    for (const QString& line : QString::fromLocal8Bit(nm.readAllStandardOutput()).split('\n')) {
        // "libwemba.a:CrashReport.cpp.o:                 U symbol"
        if (!line.contains(":CrashReport.cpp.o:"))
            continue;
        const QString symbol = line.split(' ', Qt::SkipEmptyParts).last();
        ++symbols;
        if (!safe.contains(symbol) && !instrumentation.match(symbol).hasMatch())
            unsafe << symbol;
    }
    EXPECT_GT(symbols, 0) << "CrashReport.cpp.o not found in " << WEMBA_LIBRARY;
    EXPECT_TRUE(unsafe.isEmpty()) << unsafe.join(' ').toStdString();
}
#endif

TEST_CHILD(reportHandlers)
{
    // Waits until the parent has attached as tracer.
    if (args.value(0) == "traced") {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            QFile status("/proc/self/status");
            status.open(QIODevice::ReadOnly);
            if (!status.readAll().contains("TracerPid:\t0\n"))
                break;
            if (timer.elapsed() > 20000)
                return 2;
            QThread::msleep(5);
        }
    }
    // The sanitizers install handlers of their own: compare with those.
    std::map<int, struct sigaction> before;
    for (int signalNumber : fatalSignals)
        before[signalNumber] = currentAction(signalNumber);
    SignalHandlers::addCrashHandler();
    for (int signalNumber : fatalSignals) {
        const struct sigaction after = currentAction(signalNumber);
        const bool changed = after.sa_sigaction != before[signalNumber].sa_sigaction
            || after.sa_flags != before[signalNumber].sa_flags;
        printf("%d changed %d siginfo %d resethand %d onstack %d\n", signalNumber, changed ? 1 : 0,
               (after.sa_flags & SA_SIGINFO) ? 1 : 0, (after.sa_flags & SA_RESETHAND) ? 1 : 0,
               (after.sa_flags & SA_ONSTACK) ? 1 : 0);
    }
    stack_t stack{};
    sigaltstack(nullptr, &stack);
    printf("altstack %d\n", (stack.ss_flags & SS_DISABLE) ? 0 : static_cast<int>(stack.ss_size));
    fflush(stdout);
    // The leak check at exit cannot run under a tracer.
    _exit(0);
}

TEST(CrashHandler, isInstalledForEveryFatalSignalWithSegvAndBusOnTheAlternateStack)
{
    const TestSupport::ChildResult result = TestSupport::runChild("reportHandlers");
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err.constData();
    QByteArray expected;
    for (int signalNumber : fatalSignals) {
        const bool onStack = signalNumber == SIGSEGV || signalNumber == SIGBUS;
        expected += QByteArray::number(signalNumber) + " changed 1 siginfo 1 resethand 1 onstack "
            + (onStack ? "1" : "0") + "\n";
    }
    expected += "altstack 16384\n";
    EXPECT_EQ(result.out, expected);
}

TEST(CrashHandler, isNotInstalledUnderATracer)
{
    TestSupport::ChildProcess child("reportHandlers", {"traced"});
    child.start();
    if (ptrace(PTRACE_SEIZE, child.pid(), nullptr, nullptr) != 0)
        GTEST_SKIP() << "cannot trace a child here: " << strerror(errno);
    const TestSupport::ChildResult result = child.wait();
    ASSERT_TRUE(result.exited && result.exitCode == 0) << result.err.constData();
    for (int signalNumber : fatalSignals)
        EXPECT_TRUE(result.out.contains(QByteArray::number(signalNumber) + " changed 0 "))
            << signalNumber << "\n" << result.out.constData();
    EXPECT_FALSE(result.out.contains("altstack 16384")) << result.out.constData();
}

} // namespace

} // namespace SignalHandlersTestLocal
