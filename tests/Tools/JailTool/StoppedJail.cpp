/*
 * Opens a daemon's data directory in two stages. The constructor claims the lock and reads
 * settings and device key; the databases are built and loaded on the first request for them, by
 * running the event loop until the load reports back. The later objects are built on references to
 * the earlier ones, which fixes the order of both construction and teardown.
 */
#include "StoppedJail.h"

#include "Pylvan/ProjectDatabase/ProjectDatabase.h"
#include "Pylvan/Realm/Database.h"
#include "Pylvan/SecretStore.h"
#include "Pylvan/Startup.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/NetworkStack.h"
#include "Wemba/Util/Utilities.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

namespace {

// How long the start-up load of a jail's projects may take.
constexpr qint64 jailToolLoadTimeoutMs = 10 * 60 * 1000;

} // namespace

StoppedJail::StoppedJail(const QString& path)
    : _dataDirectory(QDir::cleanPath(QDir::current().absoluteFilePath(path)))
{
    if (!QFileInfo(_dataDirectory.path()).isDir())
        throw RuntimeException(QStringLiteral("No jail at %1").arg(_dataDirectory.path()), {}, HERE);
    // Claimed before anything in the directory is read. If a later check throws, the destructor
    // body does not run, but the members already built are destroyed, this one included.
    _lock = std::make_unique<SingleProcess>(_dataDirectory.filePath(QStringLiteral("pylvanLock")));
    if (!_lock->claim())
        throw RuntimeException(
            QStringLiteral("The daemon of %1 is running (it holds the jail's lock): stop it first")
                .arg(_dataDirectory.path()),
            {}, HERE);
    // Checked ahead of getPrivateKey, so that a directory without a key is refused instead of
    // being given one.
    if (!SecretStore::hasSecret(_dataDirectory.filePath(QStringLiteral("private"))))
        throw RuntimeException(
            QStringLiteral("%1 holds no device key: start the daemon on it once first").arg(_dataDirectory.path()),
            {}, HERE);
    _settings = Settings::fromQSettings(_dataDirectory.filePath(QStringLiteral("Pylvan/Pylvan.ini")));
    _deviceKey.emplace(Startup::getPrivateKey(_dataDirectory, *_settings));
    // As the daemon does: a first start not yet finished has no identity
    // store to check.
    if (!Startup::firstStartPending(_dataDirectory))
        Startup::checkIdentityStore(_dataDirectory, *_deviceKey);
}

StoppedJail::~StoppedJail()
{
    // Users go before what they refer to: the projects hold on to the realms, and both were built
    // on the network's hub. The event log and statistics stay until the events below have run. The
    // lock is a member, so it outlives this whole body.
    _projects.reset();
    _realms.reset();
    _network.reset();
    // What the stores and databases handed to the event loop on their way
    // out (deferred deletions, last completions).
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    _eventLog.reset();
    _statistics.reset();
}

Realm::Database& StoppedJail::realms()
{
    // The realm database is built as part of projects(), so asking for it loads the projects too.
    projects();
    return *_realms;
}

ProjectDatabase& StoppedJail::projects()
{
    if (_projects)
        return *_projects;
    _statistics = std::make_unique<StatisticsCollector>(*_settings, false);
    _eventLog = std::make_unique<PylvanEventLog>();
    _network = std::make_unique<NetworkStack>(*_deviceKey);
    _realms = std::make_unique<Realm::Database>(
        QDir(_dataDirectory.filePath(QStringLiteral("realms"))), _network->hub, _network->hub.certificates(),
        _network->networkAccessManager(), _network->wantedRouters(), _network->persistentPeerKeys(),
        Realm::Database::apiUrl(*_settings), std::nullopt, std::nullopt, nullptr);
    _projects = std::make_unique<ProjectDatabase>(_network->hub, *_eventLog, _dataDirectory, *_settings,
                                                  *_statistics, *_realms, nullptr);
    // The two databases need each other: the projects take the realms when built, and the realms
    // get the projects here, before loading starts.
    _realms->setProjectDatabase(*_projects);

    bool loaded = false;
    // Connected before load() so that the signal is not missed if it comes during that call. A
    // project that failed is just logged; the load as a whole still counts as finished.
    QObject::connect(_projects.get(), &ProjectDatabase::projectsLoaded,
                     [&loaded](const QVector<ProjectDatabase::ProjectLoadState>& states) {
                         loaded = true;
                         for (const ProjectDatabase::ProjectLoadState& state : states)
                             if (state.result == ProjectDatabase::ProjectLoadState::Failed)
                                 qWarning("Project %s did not load: %s", qPrintable(state.projectPath),
                                          qPrintable(state.message));
                     });
    _projects->load();
    QElapsedTimer waited;
    waited.start();
    // The load needs this thread's event loop, so it is run in rounds of about 50 ms with the
    // limit of 600000 ms, ten minutes, tested between them.
    while (!loaded) {
        if (waited.elapsed() > jailToolLoadTimeoutMs)
            throw RuntimeException(QStringLiteral("The projects of %1 did not load in time").arg(_dataDirectory.path()),
                                   {}, HERE);
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return *_projects;
}

ProjectDescriptor& StoppedJail::descriptor(const QString& uuidText)
{
    const QByteArray uuid = fromBase64Url(uuidText);
    // An id that decodes to nothing is refused without loading the projects.
    ProjectDescriptor* found = uuid.isEmpty() ? nullptr : projects().projectDescriptorByUuid(uuid);
    if (!found)
        throw RuntimeException(QStringLiteral("No project %1 in %2").arg(uuidText, _dataDirectory.path()), {}, HERE);
    return *found;
}
