/*
 * Starts a program by fork and exec, by default the running binary again, and gathers its exit
 * status and output. Each object sends its child's stdout and stderr to two files of its own,
 * which are read while the child runs and once more when it has ended. For a re-run of the binary,
 * an environment variable carries the name of a registered function, which the test main looks up
 * here. A pid can be reaped just once, so a flag records that and guards later signals and waits.
 */
#include "ChildProcess.h"
#include "Files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QElapsedTimer>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>

namespace TestSupport {

namespace {
std::map<std::string, ChildMain>& registry()
{
    // Built on first use, so that registrars in other source files can run during static
    // initialisation, whatever the order of the files.
    static std::map<std::string, ChildMain> children;
    return children;
}

QString scratchDirectory()
{
    // One directory for the whole process, removed with its contents when the statics are
    // destroyed.
    static QTemporaryDir dir(QDir::tempPath() + "/pylvan-child-XXXXXX");
    return dir.path();
}
} // namespace

// Used by the test main: the child function named in the environment, if any.
ChildMain* childMainFromEnvironment(QString* name)
{
    QByteArray requested = qgetenv("WEMBA_TEST_CHILD");
    if (requested.isEmpty())
        return nullptr;
    auto it = registry().find(requested.toStdString());
    if (it == registry().end())
        return nullptr;
    *name = QString::fromUtf8(requested);
    // The pointer stays valid when more children register, because map nodes do not move.
    return &it->second;
}

ChildRegistrar::ChildRegistrar(const char* name, ChildMain main)
{
    // A second registration under the same name replaces the first.
    registry()[name] = std::move(main);
}

QString selfPath()
{
    // The kernel's link gives the absolute path whatever the working directory or argv[0] is.
    return QFile::symLinkTarget("/proc/self/exe");
}

ChildProcess::ChildProcess(const QString& childName, const QStringList& args)
    : _childName(childName), _args(args)
{
    // The counter keeps the objects' files apart: in process 4321 the second object gets
    // 4321-2.out and 4321-2.err.
    static int counter = 0;
    QString base = QString("%1/%2-%3").arg(scratchDirectory()).arg(getpid()).arg(++counter);
    _outPath = base + ".out";
    _errPath = base + ".err";
}

ChildProcess::~ChildProcess()
{
    // A child still unreaped is killed and waited for, so that it neither outlives the object nor
    // stays a zombie.
    if (_pid > 0 && !_waited) {
        ::kill(_pid, SIGKILL);
        int status = 0;
        waitpid(_pid, &status, 0);
    }
    QFile::remove(_outPath);
    QFile::remove(_errPath);
}

void ChildProcess::setEnvironment(const QString& name, const QString& value)
{
    _environment[name] = value;
}

void ChildProcess::setWrapper(const QStringList& wrapper)
{
    _wrapper = wrapper;
}

void ChildProcess::setProgram(const QString& program)
{
    _program = program;
}

void ChildProcess::start()
{
    QStringList argv = _wrapper;
    // The wrapper comes first, then the program and its arguments: wrapper {"nice"} and argument
    // "x" give nice, the binary's path, x. The child's name is not among them.
    if (_program.isEmpty()) {
        argv << selfPath();
    } else {
        argv << _program;
    }
    argv << _args;

    std::vector<std::string> args;
    for (const QString& a : argv)
        args.push_back(a.toStdString());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    if (_program.isEmpty())
        env.push_back("WEMBA_TEST_CHILD=" + _childName.toStdString());
    for (auto it = _environment.cbegin(); it != _environment.cend(); ++it)
        env.push_back((it.key() + "=" + it.value()).toStdString());

    std::string outPath = _outPath.toStdString();
    std::string errPath = _errPath.toStdString();

    // A process started again: its output files are emptied before the
    // fork, so that nothing waiting for its output reads the last run's, and
    // it is waited for and signalled anew.
    for (const std::string& path : {outPath, errPath}) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0)
            close(fd);
    }
    _waited = false;
    _result = ChildResult();

    _pid = fork();
    if (_pid < 0)
        throw std::runtime_error("fork failed");
    if (_pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit skips the static destructors, which in this copy of the process would remove the
        // scratch directory the parent still uses.
        if (out < 0 || err < 0)
            _exit(127);
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
        std::vector<char*> cargs;
        for (auto& a : args)
            cargs.push_back(a.data());
        cargs.push_back(nullptr);
        std::vector<char*> cenv;
        for (auto& e : env)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);
        // Searches the PATH, so a wrapper may be a bare name, and returns only on failure.
        execvpe(cargs[0], cargs.data(), cenv.data());
        _exit(127);
    }
}

void ChildProcess::kill(int signal)
{
    // After reaping, the system may give the pid to another process, so the signal is dropped.
    if (_pid > 0 && !_waited)
        ::kill(_pid, signal);
}

ChildResult ChildProcess::wait(int timeoutMs)
{
    if (_waited)
        return _result;
    QElapsedTimer timer;
    timer.start();
    int status = 0;
    for (;;) {
        pid_t r = waitpid(_pid, &status, WNOHANG);
        if (r == _pid)
            break;
        if (r < 0) {
            status = 0;
            break;
        }
        // SIGKILL cannot be caught, so the blocking waitpid below returns. The result then has
        // both timedOut and signal 9, unless the child ended by itself just before.
        if (timer.elapsed() > timeoutMs) {
            _result.timedOut = true;
            ::kill(_pid, SIGKILL);
            waitpid(_pid, &status, 0);
            break;
        }
        QThread::msleep(5);
    }
    _waited = true;
    // For example, exit(3) gives exitCode 3, and abort() gives signal 6.
    if (WIFEXITED(status)) {
        _result.exited = true;
        _result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        _result.signaled = true;
        _result.signal = WTERMSIG(status);
    }
    _result.out = readFile(_outPath);
    _result.err = readFile(_errPath);
    return _result;
}

QByteArray ChildProcess::currentErr() const
{
    return readFile(_errPath);
}

QByteArray ChildProcess::currentOut() const
{
    return readFile(_outPath);
}

bool ChildProcess::waitForErr(const QByteArray& text, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (currentErr().contains(text))
            return true;
        int status = 0;
        if (!_waited && waitpid(_pid, &status, WNOHANG) == _pid) {
            // Ended: record the outcome so wait() still reports it.
            _waited = true;
            if (WIFEXITED(status)) {
                _result.exited = true;
                _result.exitCode = WEXITSTATUS(status);
            } else if (WIFSIGNALED(status)) {
                _result.signaled = true;
                _result.signal = WTERMSIG(status);
            }
            // Read again after the end, since the child may have written the text between the last
            // look and its exit.
            _result.out = readFile(_outPath);
            _result.err = readFile(_errPath);
            return _result.err.contains(text);
        }
        QThread::msleep(5);
    }
    return false;
}

ChildResult runChild(const QString& childName, const QStringList& args, int timeoutMs)
{
    ChildProcess child(childName, args);
    child.start();
    // The result holds copies of the output, as the files go with the child object.
    return child.wait(timeoutMs);
}

} // namespace TestSupport
