#pragma once

#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QString>

// One-time set-up of the process, and where its data and settings live.
class Application {
public:
    Application() = delete;

    // Qt's organisation name and domain, application name and version. The
    // settings file and the log file names follow from them.
    static void setInfo(const QString& applicationName, const QString& applicationVersion,
                        const QString& organizationName, const QString& organizationDomain);

    // Makes format the default QSettings format; a non-empty path becomes the
    // settings directory of both the user and the system scope.
    static void setupQSettings(const QString& path, QSettings::Format format);

    // Raises the open-file limit (to at most 8192, never above the hard
    // limit), starts the cryptography library, names the calling thread
    // "Main Thread" and makes network access use the system proxy. Only the
    // first call does anything, whichever thread makes it.
    static void init();

    // The first standard location of that kind; throws ConfigurationException
    // when there is none.
    static QDir standardDir(QStandardPaths::StandardLocation location);

    // The data directory, created with its parents: path made absolute and
    // clean, or the application-local data location when path is empty.
    // Throws ConfigurationException when it cannot be created.
    static QDir setupDataDir(const QString& path);

private:
    static void raiseOpenFileLimit();
};
