#pragma once

#include "Wemba/Model/List.h"
#include "Wemba/Networking/Latency/GroupedSet.h"
#include "Wemba/Networking/Latency/Row.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace RPC::Latency {

class Table;

// A filtered view of the latency table: it keeps only its conditions and
// reads the table anew on every query. Must not outlive the table.
class RowSet {
public:
    // Column name to required value; throws InvalidInput for a column that
    // is not one of the four text columns.
    RowSet(const Table& table, const std::map<QString, QString>& conditions);

    // The table's rows that equal every condition, in table order.
    List<Row> rows() const;
    // Grouped by a text column, checked only when the groups are used.
    GroupedSet groupBy(const QString& column) const;

    std::optional<long long> toNumber(const QString& aggregator) const;
    // Every name resolved before anything is computed; the rows are read
    // anew for each name. One result per name, duplicates included.
    QList<std::optional<long long>> toNumbers(const QList<QString>& aggregators) const;

    // The rows as JSON objects.
    QJsonArray toJson() const;
    // Aggregator name to result, null for no value.
    QJsonObject toJson(const QList<QString>& aggregators) const;

private:
    const Table& _table;
    std::vector<std::pair<Row::TextField, QString>> _conditions;
};

} // namespace RPC::Latency
