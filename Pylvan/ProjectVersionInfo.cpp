/*
 * Checks a version's info: the characters and length of the project name, the length of the
 * description and the presence of a root key.
 */
#include "Pylvan/ProjectVersionInfo.h"

#include "Wemba/Logging/Log.h"

#include <QRegExp>

bool ProjectVersionInfo::validProjectName(const QString& name)
{
    if (name.isEmpty() || name.size() > maxNameLength)
        return false;
    // Built per call: a QRegExp keeps the state of its last match.
    QRegExp whole(QStringLiteral(R"(^[a-zA-Z0-9,\!\(\)\+\&\-\_ \.]+$)"));
    // Lacks the space and the dot, so "a b" passes while " ab" and "ab." fail.
    QRegExp edge(QStringLiteral(R"(^[a-zA-Z0-9,\!\(\)\+\&\-\_]+$)"));
    return whole.exactMatch(name) && edge.exactMatch(name.left(1)) && edge.exactMatch(name.right(1));
}

bool ProjectVersionInfo::isValid() const
{
    const ProjectVersionInfo snapshot(*this);
    if (!validProjectName(snapshot.name())) {
        LOG_BUG("Project name invalid.", name());
        return false;
    }
    if (snapshot.description().size() > maxDescriptionLength)
        return false;
    return !snapshot.rootKey().isEmpty();
}
