/*
 * Keeps a process asleep inside a loopback-only namespace and polls the name it has in /proc to
 * learn when the wrapper has given way to sleep.
 */
#include "NamespaceHolder.h"

#include "Daemon.h"
#include "GeneratedTrees.h"

#include <QFile>
#include <QStringList>

namespace DaemonSupport {

NamespaceHolder::~NamespaceHolder()
{
    _process.kill();
    _process.waitForFinished(10000);
}

bool NamespaceHolder::start()
{
    const QStringList wrapper = loopbackNamespace();
    // The sleep ends by itself after 900 s, which bounds the holder's life.
    _process.start(wrapper.first(), wrapper.mid(1) + QStringList{QStringLiteral("sleep"), QStringLiteral("900")});
    if (!_process.waitForStarted(10000))
        return false;
    // Once the program is sleep, the loopback interface is up.
    return GeneratedTrees::pollFor(
        [&] {
            QFile comm(QStringLiteral("/proc/%1/comm").arg(_process.processId()));
            return comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "sleep";
        },
        10000, 100);
}

} // namespace DaemonSupport
