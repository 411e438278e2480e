/*
 * Prepares process-wide state: the open-file limit, heap tuning, cryptography, Qt's identity, the
 * settings location and the data directory. The steps are linked through Qt's globals, not through
 * members: the names given to setInfo are part of the application-local data path, so setInfo must
 * run before setupDataDir is called with an empty path. An atomic flag makes repeated calls of
 * init harmless.
 */
#include "Application.h"

#include "Wemba/Cryptography/Cryptography.h"
#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/Log.h"

#include <QCoreApplication>
#include <QNetworkProxyFactory>
#include <QThread>

#include <sys/resource.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <atomic>

namespace {
std::atomic<bool> initialized{false};

constexpr rlim_t wantedOpenFileLimit = 8192;

// Blocks up to this size come from the heap instead of fresh mappings: above
// the largest stream frame (16 MiB) with its framing.
constexpr int heapBlockLimit = 32 * 1024 * 1024;
// Free memory at the top of a heap is given back to the system only beyond
// this much.
constexpr int heapKeptFree = 64 * 1024 * 1024;
} // namespace

void Application::setInfo(const QString& applicationName, const QString& applicationVersion,
                          const QString& organizationName, const QString& organizationDomain)
{
    QCoreApplication::setOrganizationName(organizationName);
    QCoreApplication::setOrganizationDomain(organizationDomain);
    QCoreApplication::setApplicationName(applicationName);
    QCoreApplication::setApplicationVersion(applicationVersion);
}

void Application::setupQSettings(const QString& path, QSettings::Format format)
{
    // Both the default format and the paths affect only QSettings objects made later, so this must
    // run before the settings are opened.
    QSettings::setDefaultFormat(format);
    if (!path.isEmpty()) {
        QSettings::setPath(format, QSettings::UserScope, path);
        QSettings::setPath(format, QSettings::SystemScope, path);
    }
}

void Application::init()
{
    // A second caller returns at once, even while the first is still at work on another thread.
    if (initialized.exchange(true))
        return;

    raiseOpenFileLimit();
    keepFreedMemory();

    Cryptography::init();

    QThread::currentThread()->setObjectName(QStringLiteral("Main Thread"));
    QNetworkProxyFactory::setUseSystemConfiguration(true);
}

void Application::keepFreedMemory()
{
#ifdef __GLIBC__
    // Setting either threshold also stops glibc from adjusting them at run time.
    mallopt(M_MMAP_THRESHOLD, heapBlockLimit);
    mallopt(M_TRIM_THRESHOLD, heapKeptFree);
#endif
}

void Application::raiseOpenFileLimit()
{
    rlimit oldLimits{};
    if (getrlimit(RLIMIT_NOFILE, &oldLimits) != 0)
        return;
    // With soft 1024 and hard 4096 the limit becomes 4096; with hard 524288 it becomes 8192. A
    // soft limit already at the hard one cannot grow.
    if (oldLimits.rlim_cur >= wantedOpenFileLimit || oldLimits.rlim_cur >= oldLimits.rlim_max)
        return;

    // The copy keeps the hard limit, which an unprivileged process could not raise again.
    rlimit newLimits = oldLimits;
    newLimits.rlim_cur = std::min(oldLimits.rlim_max, wantedOpenFileLimit);
    if (setrlimit(RLIMIT_NOFILE, &newLimits) == 0) {
        LOG_VERBOSE("Increased maximum number of open file descriptors from {oldLimits.rlim_cur} to "
                    "{newLimits.rlim_cur}",
                    oldLimits.rlim_cur, newLimits.rlim_cur);
    } else {
        LOG_ERROR("Could not increase maximum number of open file descriptors from {oldLimits.rlim_cur} to "
                  "{newLimits.rlim_cur}",
                  oldLimits.rlim_cur, newLimits.rlim_cur);
    }
}

QDir Application::standardDir(QStandardPaths::StandardLocation location)
{
    const QStringList locations = QStandardPaths::standardLocations(location);
    if (locations.isEmpty())
        throw ConfigurationException("No default old data path found.", {}, HERE);
    // Qt lists the writable directory first.
    return QDir(locations.first());
}

QDir Application::setupDataDir(const QString& path)
{
    QDir dir = path.isEmpty() ? standardDir(QStandardPaths::AppLocalDataLocation)
                              : QDir(QDir::cleanPath(QDir::current().absoluteFilePath(path)));
    // mkpath also succeeds when the directory already exists.
    if (!QDir().mkpath(dir.absolutePath()))
        throw ConfigurationException("Could not create data directory at " + dir.path(), {}, HERE);
    return dir;
}
