#include "Wemba/Networking/ServiceInfo.h"

ServiceInfo::ServiceInfo(std::initializer_list<std::pair<QByteArray, QString>> procedures)
{
    std::map<QByteArray, QString>& table = names();
    for (const auto& procedure : procedures)
        table.emplace(procedure.first, procedure.second);
}

std::map<QByteArray, QString>& ServiceInfo::names()
{
    static std::map<QByteArray, QString> table;
    return table;
}

QString ServiceInfo::nameFor(const QByteArray& identifier)
{
    const std::map<QByteArray, QString>& table = names();
    const auto found = table.find(identifier);
    if (found == table.end())
        return QStringLiteral("unknown");
    return found->second;
}
