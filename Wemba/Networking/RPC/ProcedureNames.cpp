/*
 * Maps identifier bytes to readable names through one process-wide map that registration and
 * lookups share. Whichever comes first creates it, already filled from the catalogue, so a name
 * added later cannot replace a catalogue name.
 */
#include "Wemba/Networking/RPC/ProcedureNames.h"

#include "Wemba/Networking/RPC/Catalogue.h"

RPC::ProcedureNames::ProcedureNames(std::initializer_list<std::pair<QByteArray, QString>> entries)
{
    // Only the map's creation is guarded against concurrent use, not these insertions, so they
    // must end before other threads read.
    std::map<QByteArray, QString>& names = table();
    for (const auto& entry : entries)
        names.emplace(entry.first, entry.second);
}

std::map<QByteArray, QString>& RPC::ProcedureNames::table()
{
    // Made on first use, by whichever static object comes first; the
    // catalogue's procedures come with it.
    static std::map<QByteArray, QString> names = [] {
        std::map<QByteArray, QString> catalogue;
        for (const Catalogue::Entry& entry : Catalogue::procedures())
            catalogue.emplace(entry.identifier, entry.name);
        return catalogue;
    }();
    return names;
}

const std::map<QByteArray, QString>& RPC::ProcedureNames::names() { return table(); }

QString RPC::ProcedureNames::nameFor(const QByteArray& identifier)
{
    const std::map<QByteArray, QString>& names = table();
    const auto it = names.find(identifier);
    return it == names.end() ? QStringLiteral("unknown") : it->second;
}

QString RPC::ProcedureNames::serviceOf(const QString& name)
{
    // "NameService::GetAddress" has its separator at 11, which leaves "NameService"; "unknown"
    // comes back whole.
    const int separator = name.indexOf(QLatin1String("::"));
    return separator < 0 ? name : name.left(separator);
}
