#pragma once

#include "Wemba/Model/Record.h"

// A project's name and description as of one version, and the key of the
// version's directory tree (the key of the one-row top listing of its root
// directory). The avatar key is carried along unchanged.
#define PROJECT_VERSION_INFO_FIELDS(F) \
    F(name, QString)                   \
    F(description, QString)            \
    F(avatarKey, QByteArray)           \
    F(rootKey, QByteArray)

class ProjectVersionInfo : public Record<ProjectVersionInfo> {
    WEMBA_RECORD(ProjectVersionInfo, PROJECT_VERSION_INFO_FIELDS)

public:
    ProjectVersionInfo(const QString& nameValue, const QString& descriptionValue, const QByteArray& avatarKeyValue,
                       const QByteArray& rootKeyValue)
    {
        name(nameValue);
        description(descriptionValue);
        avatarKey(avatarKeyValue);
        rootKey(rootKeyValue);
    }
};

Q_DECLARE_METATYPE(ProjectVersionInfo)
