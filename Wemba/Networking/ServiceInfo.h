#pragma once

#include <QByteArray>
#include <QString>

#include <initializer_list>
#include <map>
#include <utility>

// The process-wide table of readable procedure names: the 16-byte identifier
// of a procedure to its service and procedure names joined by "::", such as
// "SynchronizationService::GetHeadState". Log lines and error texts name a
// procedure through it.
//
// It starts with every procedure of the RPC catalogue (RPC/Catalogue.h); a
// service defined elsewhere adds its names with one ServiceInfo at namespace
// scope, so the table is complete before main runs:
//
//   const ServiceInfo statisticsService{
//       {QByteArray::fromHex("92014d55673ce37e8abe440713a5b3f3"), "StatisticsService::GetStatistics"}};
//
// The table is written only by those constructors during static
// initialisation and only read afterwards, without a lock.
class ServiceInfo {
public:
    // Adds every pair to the table. An identifier already present keeps its first name.
    ServiceInfo(std::initializer_list<std::pair<QByteArray, QString>> procedures);

    // The table, made on first use (with the catalogue's procedures in it).
    static std::map<QByteArray, QString>& names();
    // The procedure's name, or "unknown" for an identifier that no service named.
    static QString nameFor(const QByteArray& identifier);
    // The service part of a name: the text before "::" (the whole name when
    // it has none).
    static QString serviceOf(const QString& name);
};
