/*
 * Splits the rows of a row set by the value of one text column and reports each group as its rows,
 * as named aggregates or as one number. Each report calls groups() once, so all its results come
 * from the same reading of the table, while a later report reads it again.
 */
#include "Wemba/Networking/Latency/GroupedSet.h"

#include "Wemba/Networking/Latency/Aggregator.h"
#include "Wemba/Networking/Latency/RowSet.h"

#include <QJsonArray>

namespace RPC::Latency {

GroupedSet::GroupedSet(const RowSet& rows, const QString& column) : _rows(rows), _column(column) {}

std::map<QString, List<Row>> GroupedSet::groups() const
{
    const Row::TextField field = Row::column(_column);
    std::map<QString, List<Row>> groups;
    // The subscript creates a group's list at its first row, so no group is empty and an
    // aggregator always has a value to return here.
    for (const Row& row : _rows.rows())
        groups[row.*field].append(row);
    return groups;
}

QJsonObject GroupedSet::toJson() const
{
    QJsonObject object;
    for (const auto& group : groups()) {
        QJsonArray array;
        for (const Row& row : group.second)
            array.append(row.toJson());
        object.insert(group.first, array);
    }
    return object;
}

QJsonObject GroupedSet::toJson(const QList<QString>& aggregators) const
{
    const QList<Aggregator::Function> functions = Aggregator::byNames(aggregators);
    QJsonObject object;
    for (const auto& group : groups()) {
        QJsonObject results;
        // A name given twice is computed twice but leaves one entry, since the second insert
        // replaces the first.
        for (int i = 0; i < functions.size(); ++i)
            results.insert(aggregators.at(i), Aggregator::toJson(functions.at(i)(group.second)));
        object.insert(group.first, results);
    }
    return object;
}

QMap<QString, std::optional<long long>> GroupedSet::toNumbers(const QString& aggregator) const
{
    const Aggregator::Function function = Aggregator::byName(aggregator);
    QMap<QString, std::optional<long long>> results;
    for (const auto& group : groups())
        results.insert(group.first, function(group.second));
    return results;
}

} // namespace RPC::Latency
