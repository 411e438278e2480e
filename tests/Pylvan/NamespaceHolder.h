#pragma once

// A loopback-only network namespace of a test's own, held by a sleeping
// process: daemons join it (Daemon::joinNamespaceOf(holder.pid())), and
// command API calls and a test's peers run in it.
#include <QProcess>

#include <sys/types.h>

namespace DaemonSupport {

class NamespaceHolder {
public:
    NamespaceHolder() = default;
    NamespaceHolder(const NamespaceHolder&) = delete;
    NamespaceHolder& operator=(const NamespaceHolder&) = delete;
    // Ends the sleeping process, and with it the namespace.
    ~NamespaceHolder();

    // Makes the namespace; false when its loopback interface is not up
    // within 10 s.
    bool start();
    pid_t pid() const { return pid_t(_process.processId()); }

private:
    QProcess _process;
};

} // namespace DaemonSupport
