#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QVector>

// The outcome of loading one project at start-up: its uuid (empty when the
// directory failed before the uuid was known), its directory (for a linked
// project the link's target), the name of its head version when this device
// may read it, a warning or error text, and the result. The project database
// emits one per project, in the order the results became known, with
// projectsLoaded; the daemon's main routine logs the ones that did not load
// cleanly.
class ProjectLoadState {
public:
    enum Result : qint32 { Loaded = 0, LoadedWithError = 1, Failed = 2 };

    QByteArray projectUuid;
    QString projectPath;
    QString projectName;
    QString message;
    Result result = Loaded;

    bool operator==(const ProjectLoadState& other) const
    {
        return projectUuid == other.projectUuid && projectPath == other.projectPath &&
               projectName == other.projectName && message == other.message && result == other.result;
    }
};

Q_DECLARE_METATYPE(ProjectLoadState)
