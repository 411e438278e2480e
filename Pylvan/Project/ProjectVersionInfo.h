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

    // The longest description a valid record may carry, in UTF-16 code units.
    static constexpr int maxDescriptionLength = 8192;
    // The longest project name, in UTF-16 code units.
    static constexpr int maxNameLength = 100;

    // 1 to 100 of the ASCII letters and digits and , ! ( ) + & - _ space and
    // full stop, neither beginning nor ending with a space or a full stop.
    static bool validProjectName(const QString& name);

    // A valid name (an invalid one is logged at Bug), a description of at
    // most 8192 code units and a root key.
    bool isValid() const;
};

Q_DECLARE_METATYPE(ProjectVersionInfo)
