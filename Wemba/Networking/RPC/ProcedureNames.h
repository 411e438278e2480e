#pragma once

#include <QByteArray>
#include <QString>

#include <initializer_list>
#include <map>
#include <utility>

namespace RPC {

// The process-wide table of readable procedure names, from the 16-byte
// identifier to "Service::Procedure", for logs and statistics. It starts
// with every procedure of the catalogue (Catalogue.h); a service defined
// elsewhere adds its names with one static object:
//
//   static const RPC::ProcedureNames names{{GetThing::identifierBytes(), "ThingService::GetThing"}};
//
// Written during static initialisation only, read afterwards.
class ProcedureNames {
public:
    // Inserts each pair; an identifier already present keeps its first name.
    ProcedureNames(std::initializer_list<std::pair<QByteArray, QString>> entries);

    static const std::map<QByteArray, QString>& names();
    // The name, or "unknown".
    static QString nameFor(const QByteArray& identifier);
    // The service part of a name: the text before "::" (the whole name when
    // it has none).
    static QString serviceOf(const QString& name);

private:
    static std::map<QByteArray, QString>& table();
};

} // namespace RPC
