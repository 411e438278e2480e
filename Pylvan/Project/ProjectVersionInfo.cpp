#include "Pylvan/Project/ProjectVersionInfo.h"

#include "Wemba/Logging/Log.h"


bool ProjectVersionInfo::validProjectName(const QString& name)
{
    if (name.isEmpty() || name.size() > maxNameLength)
        return false;
    // ASCII letters, digits and ",!()+&-_" anywhere, space and "." only
    // inside. Checked by hand: a regular expression keeps state that Qt
    // shares between threads.
    const auto allowedAtEdge = [](QChar c) {
        const ushort u = c.unicode();
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
               QStringLiteral(",!()+&-_").contains(c);
    };
    for (const QChar c : name) {
        if (!allowedAtEdge(c) && c != QLatin1Char(' ') && c != QLatin1Char('.'))
            return false;
    }
    return allowedAtEdge(name.front()) && allowedAtEdge(name.back());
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
