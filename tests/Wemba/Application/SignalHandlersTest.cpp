#include "Wemba/Application/SignalHandlers.h"

#include "Support/ChildProcess.h"
#include "Wemba/Logging/RuntimeException.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <csignal>
#include <map>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QCoreApplication* makeApplication()
{
    static int argc = 1;
    static char name[] = "child";
    static char* argv[] = {name, nullptr};
    return new QCoreApplication(argc, argv);
}

const int fatalSignals[] = {SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGQUIT, SIGSEGV, SIGBUS};

struct sigaction currentAction(int signalNumber)
{
    struct sigaction action {};
    sigaction(signalNumber, nullptr, &action);
    return action;
}

// Runs the event loop until SIGTERM or SIGINT; with "linger" it then waits
// for the second signal, which must kill it.
TEST_CHILD(quitOnSignal)
{
    QCoreApplication* app = makeApplication();
    SignalHandlers handlers;
    fprintf(stderr, "ready\n");
    const int code = app->exec();
    fprintf(stderr, "exec returned %d\n", code);
    if (args.value(0) == "linger") {
        for (int i = 0; i < 3000; ++i)
            QThread::msleep(10);
        return 3;
    }
    return code;
}

class QuitSignal : public ::testing::TestWithParam<int> {};

TEST_P(QuitSignal, firstSignalEndsTheEventLoopNormally)
{
    TestSupport::ChildProcess child("quitOnSignal");
    child.start();
    ASSERT_TRUE(child.waitForErr("ready\n", 20000)) << child.currentErr().constData();
    child.kill(GetParam());
    const TestSupport::ChildResult result = child.wait();
    EXPECT_TRUE(result.exited) << result.err.constData();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.err.contains("exec returned 0"));
}

TEST_P(QuitSignal, secondSignalKillsTheProcess)
{
    TestSupport::ChildProcess child("quitOnSignal", {"linger"});
    child.start();
    ASSERT_TRUE(child.waitForErr("ready\n", 20000)) << child.currentErr().constData();
    child.kill(GetParam());
    ASSERT_TRUE(child.waitForErr("exec returned 0", 20000)) << child.currentErr().constData();
    child.kill(GetParam());
    const TestSupport::ChildResult result = child.wait();
    EXPECT_TRUE(result.signaled) << result.err.constData();
    EXPECT_EQ(result.signal, GetParam());
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, QuitSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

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
    return 0;
}

struct CrashCase {
    const char* how;
    int signal;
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
    // psiginfo's line: the signal's description, then its cause.
    EXPECT_TRUE(lines.takeFirst().startsWith(strsignal(c.signal))) << result.err.constData();
    EXPECT_GE(lines.size(), 1);
    EXPECT_LE(lines.size(), 18) << result.err.constData();
    if (QByteArray(c.how) == "segv") { // 30 frames deep: the trace is cut at 18
        EXPECT_EQ(lines.size(), 18) << result.err.constData();
    }
    for (const QByteArray& line : lines)
        EXPECT_TRUE(line.contains("[0x")) << "not a backtrace line: " << line.constData();
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashHandler,
                         ::testing::Values(CrashCase{"segv", SIGSEGV}, CrashCase{"overflow", SIGSEGV},
                                           CrashCase{"abort", SIGABRT}),
                         [](const auto& info) { return std::string(info.param.how); });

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
