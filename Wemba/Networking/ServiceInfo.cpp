/*
 * Maps procedure identifiers to readable names in one shared table. Constructors add to it and
 * nameFor reads it, both through names(), so the table exists before either touches it.
 */
#include "Wemba/Networking/ServiceInfo.h"

#include "Wemba/Networking/RPC/Catalogue.h"

ServiceInfo::ServiceInfo(std::initializer_list<std::pair<QByteArray, QString>> procedures)
{
    std::map<QByteArray, QString>& table = names();
    for (const auto& procedure : procedures)
        table.emplace(procedure.first, procedure.second);
}

std::map<QByteArray, QString>& ServiceInfo::names()
{
    // Made on first use, by whichever static object comes first; the
    // catalogue's procedures come with it.
    static std::map<QByteArray, QString> table = [] {
        std::map<QByteArray, QString> catalogue;
        for (const RPC::Catalogue::Entry& entry : RPC::Catalogue::procedures())
            catalogue.emplace(entry.identifier, entry.name);
        return catalogue;
    }();
    return table;
}

QString ServiceInfo::nameFor(const QByteArray& identifier)
{
    const std::map<QByteArray, QString>& table = names();
    // Uses find because operator[] would insert missing identifiers, and lookups must not write to
    // a table read without a lock.
    const auto found = table.find(identifier);
    if (found == table.end())
        return QStringLiteral("unknown");
    return found->second;
}

QString ServiceInfo::serviceOf(const QString& name)
{
    const int separator = name.indexOf(QLatin1String("::"));
    // "RouterService::StartPolling" gives "RouterService".
    return separator < 0 ? name : name.left(separator);
}
