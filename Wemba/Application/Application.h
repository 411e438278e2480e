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
    // limit), keeps freed memory in the process (keepFreedMemory), starts
    // the cryptography library, names the calling thread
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

    // Frame-sized blocks (up to 32 MiB) come from the heap, and freed memory
    // stays there until more than 64 MiB lies free at the top of a heap, so
    // that a stream of large packets reuses its pages instead of mapping,
    // faulting in and unmapping (each a TLB shootdown on every core) fresh
    // ones for every buffer. The price is up to that much idle memory per
    // heap. Does nothing but with glibc; init() calls it.
    static void keepFreedMemory();

private:
    static void raiseOpenFileLimit();
};
