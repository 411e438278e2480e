#include "Pylvan/About.h"
#include "Pylvan/Certificates.h"
#include "Pylvan/Model/EntryModel.h"
#include "Pylvan/Pylvan.h"
#include "Pylvan/SingleProcess.h"
#include "Pylvan/Startup.h"
#include "Pylvan/Statistics/StatisticsCollector.h"
#include "Wemba/Application/Application.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Application/SignalHandlers.h"
#include "Wemba/Logging/Exception.h"
#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogDir.h"
#include "Wemba/Logging/LogDispatcher.h"
#include "Wemba/Util/AcceptBackoff.h"
#include "Wemba/Util/Utilities.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <memory>

namespace {

// Set once the text log writes to the console and the log files.
bool logStarted = false;

// Descriptors the listeners leave free for everything else the daemon opens:
// project files, outgoing connections, and the event loop (two descriptors)
// of every thread it starts, without which the process cannot go on.
constexpr int descriptorsKeptFromListeners = 64;

// The project load report: one line per project that did not load cleanly.
void reportLoad(const ProjectDatabase::ProjectLoadState& projLoadState)
{
    switch (projLoadState.result) {
    case ProjectDatabase::ProjectLoadState::Loaded:
        break;
    case ProjectDatabase::ProjectLoadState::LoadedWithError:
        LOG_WARNING("Project loaded with error.", projLoadState.projectPath, projLoadState.message);
        break;
    case ProjectDatabase::ProjectLoadState::Failed:
        LOG_ERROR("Failed to load project.", projLoadState.projectPath, projLoadState.message);
        break;
    default:
        LOG_BUG("Unknown project load result.");
        break;
    }
}

int run(int argc, char** argv)
{
    QCoreApplication application(argc, argv);

    QCommandLineOption debugOption("debug",
                                   QCoreApplication::translate("main", "Show debug and trace messages in the console."));
    QCommandLineOption logOption("log", QCoreApplication::translate("main", "Write log to file."), "file");
    QCommandLineOption jailOption("jail", "Settings and data are stored in the given directory.", "path");
    QCommandLineParser parser;
    parser.setApplicationDescription(QString("%1 %2 (git %3-%4)")
                                         .arg(About::name(), About::version().toString(),
                                              About::pylvanGitHash().left(8), About::wembaGitHash().left(8)));
    parser.addOption(debugOption);
    parser.addOption(logOption);
    parser.addOption(jailOption);
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Unknown options and missing values end the process with status 1 here.
    parser.process(application);

    Application::init();
    AcceptBackoff::setReservedDescriptors(descriptorsKeptFromListeners);
    Application::setInfo(About::name(), About::version().toString(), About::name(), About::domain());
    SignalHandlers signalHandlers;

    const QString jailPath = parser.value(jailOption);
    const QDir dataDirectory = Application::setupDataDir(jailPath);
    Application::setupQSettings(jailPath, QSettings::IniFormat);

    QStringList logFiles;
    if (parser.isSet(logOption))
        logFiles << parser.value(logOption);
    // The old log files are pruned only once the lock is held: a start that
    // is refused must not delete the file the running daemon writes to.
    const QString logFile = LogDir::newFile(dataDirectory);
    logFiles << logFile;
    Logging::init(parser.isSet(debugOption) ? Severity::Trace : Severity::Notice, logFiles);
    logStarted = true;

    SingleProcess singleProcess(dataDirectory.filePath("pylvanLock"));
    if (!singleProcess.claim()) {
        singleProcess.sendMessage(SingleProcess::msgShow);
        LOG_NOTICE("Pylvan already running, exiting.");
        return 0;
    }
    LogDir::prune(dataDirectory, 5, logFile);
    // Past its size the log goes on in a new file; the oldest go so that five
    // remain, the new one among them.
    LogDispatcher::cutOverFile(logFile, LogDir::maximumFileBytes, [dataDirectory](const QString&) {
        const QString next = LogDir::freeFile(dataDirectory);
        LogDir::prune(dataDirectory, 5, next);
        return next;
    });
    QObject::connect(&singleProcess, &SingleProcess::messageReceived, [](const QByteArray& message) {
        if (message == SingleProcess::msgQuit)
            QCoreApplication::quit();
    });
    LOG_NOTICE("Compiled from About and Wemba revisions: {About::revision()}", About::revision());

    std::unique_ptr<Settings> settings = Settings::fromQSettings();
    bool generated = false;
    PrivateKey deviceKey = Startup::getPrivateKey(dataDirectory, *settings, &generated);
    if (!generated && !Startup::firstStartPending(dataDirectory))
        Startup::checkIdentityStore(dataDirectory, deviceKey);
    const QString instanceName = Startup::instanceName(jailPath, deviceKey);

    int exitCode = 0;
    try {
        Pylvan pylvan(deviceKey, dataDirectory, std::move(settings), false, instanceName, nullptr);
        QObject::connect(&pylvan, &Pylvan::startFailed, [](const QString& message) {
            _log->log(Severity::Error, message, __PRETTY_FUNCTION__, __LINE__, {});
            QCoreApplication::exit(1);
        });
        QObject::connect(&pylvan.projectDatabase(), &ProjectDatabase::projectsLoaded,
                         [](const QVector<ProjectDatabase::ProjectLoadState>& loadStates) {
                             for (const ProjectDatabase::ProjectLoadState& projLoadState : loadStates)
                                 reportLoad(projLoadState);
                         });
        Startup::finishFirstStart(dataDirectory, deviceKey);
        for (const PeerCertificate& certificate : Certificates::loadDefaultPeers())
            pylvan.localHub().certificates().addCertificate(certificate, false);
        pylvan.start();
        LOG_NOTICE("I am {toBase64Url(pylvan.devicePublicKey().encode())}",
                   toBase64Url(pylvan.devicePublicKey().encode()));
        if (singleProcess.clearedOrphanSocket())
            pylvan.statistics().incrementCrashcount();
        exitCode = QCoreApplication::exec();
    } catch (const Exception& e) {
        _log->log(Severity::Error, e.message(), __PRETTY_FUNCTION__, __LINE__, {});
        exitCode = 1;
    }
    return exitCode;
}

} // namespace

int main(int argc, char** argv)
{
    // Before any thread starts, so that every thread inherits it.
    SignalHandlers::blockQuitSignals();
    EntryModel::initialize();
    try {
        return run(argc, argv);
    } catch (const Exception& e) {
        // A failure before the application object exists: the data directory,
        // the lock or the device key. The node does not start.
        if (logStarted)
            _log->log(Severity::Error, e.message(), __PRETTY_FUNCTION__, __LINE__, {});
        else
            std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
