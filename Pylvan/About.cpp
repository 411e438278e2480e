/*
 * Answers who the program is from values fixed at compile time: the version and revision macros,
 * the compiler's date and time, and literal texts. The combined strings are built from the simpler
 * getters, so title follows name and version, and revision follows the two hashes.
 */
#include "Pylvan/About.h"

#include <QLocale>

// The build passes the version and the revisions; a build without them (no
// git checkout) still gets well-formed values.
#ifndef PYLVAN_VERSION_MAJOR
#define PYLVAN_VERSION_MAJOR 0
// Guarded by the major number alone: a build that passes PYLVAN_VERSION_MAJOR has to pass the
// minor and patch numbers too.
#define PYLVAN_VERSION_MINOR 0
#define PYLVAN_VERSION_PATCH 0
#endif
#ifndef PYLVAN_GIT_HASH
#define PYLVAN_GIT_HASH "0000000000000000000000000000000000000000"
#endif
#ifndef WEMBA_GIT_HASH
#define WEMBA_GIT_HASH "0000000000000000000000000000000000000000"
#endif

QString About::name()
{
    return QStringLiteral("Pylvan");
}

VersionNumber About::version()
{
    return VersionNumber(PYLVAN_VERSION_MAJOR, PYLVAN_VERSION_MINOR, PYLVAN_VERSION_PATCH, QString());
}

QString About::domain()
{
    return QStringLiteral("pylvan.net");
}

QString About::pylvanGitHash()
{
    return QStringLiteral(PYLVAN_GIT_HASH);
}

QString About::wembaGitHash()
{
    return QStringLiteral(WEMBA_GIT_HASH);
}

QString About::revision()
{
    return pylvanGitHash().left(6) + QLatin1Char('-') + wembaGitHash().left(6);
}

QString About::title()
{
    return QStringLiteral("%1 %2").arg(name(), version().toString());
}

QString About::description()
{
    return QStringLiteral("Pylvan keeps your files end-to-end encrypted and shares them directly between your devices "
                          "and your collaborators.");
}

QList<About::Copyright> About::credits()
{
    // Registers the licence texts before their paths are handed out; in a static library the
    // linker can drop the automatic registration, and the paths would not open.
    Q_INIT_RESOURCE(licenses);
    return {
        {QStringLiteral("ForestDB"), QStringLiteral(":/SoftwareLicenses/Apache License 2.0.txt")},
        {QStringLiteral("libSodium"), QStringLiteral(":/SoftwareLicenses/ISC.txt")},
        {QStringLiteral("zlib"), QStringLiteral(":/SoftwareLicenses/zlib.txt")},
        {QStringLiteral("CityHash"), QStringLiteral(":/SoftwareLicenses/CityHash.txt")},
        {QStringLiteral("libSecret"), QStringLiteral(":/SoftwareLicenses/GNU LGPLv1.2.txt")},
        {QStringLiteral("Fuse"), QStringLiteral(":/SoftwareLicenses/GNU LGPLv1.2.txt")},
        {QStringLiteral("OpenSSL"), QStringLiteral(":/SoftwareLicenses/OpenSSL.txt")},
        {QStringLiteral("http-parser"), QStringLiteral(":/SoftwareLicenses/http-parser.txt")},
    };
}

// The preprocessor stamps this source file, so the value moves on only when About.cpp itself is
// recompiled.
QDateTime About::compileTimestamp()
{
    // __DATE__ pads a one-digit day with a blank ("Dec  2 2026").
    const QLocale locale(QLocale::English, QLocale::UnitedStates);
    // The fixed English locale reads month names such as Dec whatever the user's language;
    // simplified leaves the single blank that the format expects.
    const QDate date = locale.toDate(QStringLiteral(__DATE__).simplified(), QStringLiteral("MMM d yyyy"));
    const QTime time = locale.toTime(QStringLiteral(__TIME__), QStringLiteral("hh:mm:ss"));
    return QDateTime(date, time);
}
