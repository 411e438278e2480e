/*
 * Keeps a test's daemons in a map by name from start until stop or kill, while the keys of those
 * that came up are stored apart and outlast them.
 */
#include "Nodes.h"

#include <QDir>

#include <csignal>

namespace DaemonSupport {

Nodes::Nodes(const QString& directory) : _directory(directory) {}

QString Nodes::jail(const QString& name) const
{
    return QDir(_directory).filePath(name);
}

bool Nodes::start(const QString& name, const QStringList& wrapper, const QMap<QString, QString>& environment,
                  int timeoutMs)
{
    auto started = std::make_shared<Node>(jail(name));
    for (auto it = environment.begin(); it != environment.end(); ++it)
        started->daemon.setEnvironment(it.key(), it.value());
    started->daemon.setWrapper(wrapper);
    // Entered before the startup, so a daemon that fails to come up can still be reached by name.
    _running[name] = started;
    if (!started->startUp(timeoutMs))
        return false;
    _keys[name] = started->key();
    return true;
}

void Nodes::stop(const QString& name)
{
    if (!_running.contains(name))
        return;
    expectCleanEnd(_running[name]->stop());
    _running.remove(name);
}

void Nodes::stopAll()
{
    // names() returns a copy, so stop() may remove entries during the loop.
    for (const QString& name : names())
        stop(name);
}

void Nodes::kill(const QString& name)
{
    node(name).daemon.kill(SIGKILL);
    node(name).daemon.wait(30000);
    _running.remove(name);
}

} // namespace DaemonSupport
