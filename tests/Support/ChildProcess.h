#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <sys/types.h>

// Runs the test binary itself again as a child process, with a named child
// function as its main. Tests use it for what has to happen in a process of
// its own: signals, crashes, resource limits, a second instance, SIGKILL.
//
//   TEST_CHILD(sleeper) { QThread::sleep(10); return 0; }
//   ...
//   TestSupport::ChildProcess child("sleeper");
//   child.start();
//   child.kill(SIGKILL);
//   auto result = child.wait();
namespace TestSupport {

using ChildMain = std::function<int(const QStringList& args)>;

struct ChildRegistrar {
    ChildRegistrar(const char* name, ChildMain main);
};

// The outcome of a child process.
struct ChildResult {
    bool exited = false;      // ended by exit(); exitCode is valid
    int exitCode = -1;
    bool signaled = false;    // ended by a signal; signal is valid
    int signal = 0;
    bool timedOut = false;    // killed by wait() after the time-out
    QByteArray out;           // everything it wrote to stdout
    QByteArray err;           // everything it wrote to stderr
};

class ChildProcess {
public:
    explicit ChildProcess(const QString& childName, const QStringList& args = {});
    ~ChildProcess();

    // Extra environment variables for the child (added to the test's own).
    void setEnvironment(const QString& name, const QString& value);
    // Runs the child under another program, for example {"prlimit", "--nofile=1024:4096", "--"}.
    void setWrapper(const QStringList& wrapper);
    // Runs an arbitrary program instead of this test binary.
    void setProgram(const QString& program);

    void start();
    pid_t pid() const { return _pid; }
    void kill(int signal);
    // Waits up to timeoutMs; a child still running then is killed with SIGKILL.
    ChildResult wait(int timeoutMs = 30000);
    // What the child has written to stderr/stdout so far.
    QByteArray currentErr() const;
    QByteArray currentOut() const;
    // Waits until stderr contains the text (or the child ends, or time runs out).
    bool waitForErr(const QByteArray& text, int timeoutMs = 30000);

private:
    QString _childName;
    QStringList _args;
    QStringList _wrapper;
    QString _program;
    QMap<QString, QString> _environment;
    QString _outPath;
    QString _errPath;
    pid_t _pid = -1;
    bool _waited = false;
    ChildResult _result;
};

// Starts the named child, waits for it and returns the outcome.
ChildResult runChild(const QString& childName, const QStringList& args = {}, int timeoutMs = 30000);

// Path of the running test binary.
QString selfPath();

} // namespace TestSupport

#define TEST_CHILD(name)                                                                   \
    static int name##_childMain(const QStringList& args);                                  \
    static ::TestSupport::ChildRegistrar name##_childRegistrar(#name, name##_childMain);   \
    static int name##_childMain([[maybe_unused]] const QStringList& args)
