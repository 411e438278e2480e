#pragma once

#include "Pylvan/VersionNumber.h"

#include <QDateTime>
#include <QList>
#include <QString>

// The program's identity: name, version and source revisions, as the program
// entry, the statistics and the command API show them.
class About {
public:
    // A library the program uses and the resource path of its licence text.
    struct Copyright {
        QString name;
        QString license;
    };

    About() = delete;

    static QString name();
    static VersionNumber version();
    static QString domain();
    // The 40-hex-digit source revisions of the program and of the core library.
    static QString pylvanGitHash();
    static QString wembaGitHash();
    // Six characters of each revision joined by "-": always 13 characters.
    static QString revision();
    // "<name> <version>".
    static QString title();
    static QString description();
    static QList<Copyright> credits();
    // The date and time the program was compiled.
    static QDateTime compileTimestamp();
};
