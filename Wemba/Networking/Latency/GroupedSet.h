#pragma once

#include "Wemba/Model/List.h"
#include "Wemba/Networking/Latency/Row.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <map>
#include <optional>

namespace RPC::Latency {

class RowSet;

// A row set grouped by one text column. Must not outlive the row set (nor
// the row set its table).
class GroupedSet {
public:
    GroupedSet(const RowSet& rows, const QString& column);

    // Column value to its rows, in row order; every group has a row. Throws
    // InvalidInput for an unknown column before any row is read.
    std::map<QString, List<Row>> groups() const;

    // Group value to the array of its rows.
    QJsonObject toJson() const;
    // Group value to an object of aggregator name to result; the names are
    // resolved before the groups are made.
    QJsonObject toJson(const QList<QString>& aggregators) const;
    // Group value to the aggregator's result over the group.
    QMap<QString, std::optional<long long>> toNumbers(const QString& aggregator) const;

private:
    const RowSet& _rows;
    QString _column;
};

} // namespace RPC::Latency
