/*
 * Filters the latency table by required column values and answers queries over the rows that
 * match. The constructor resolves the column names, and each query goes through rows(), which
 * takes a fresh copy from the table and filters it. Nothing is cached, so two queries on one row
 * set may see different rows.
 */
#include "Wemba/Networking/Latency/RowSet.h"

#include "Wemba/Networking/Latency/Aggregator.h"
#include "Wemba/Networking/Latency/Table.h"

namespace RPC::Latency {

RowSet::RowSet(const Table& table, const std::map<QString, QString>& conditions) : _table(table)
{
    _conditions.reserve(conditions.size());
    for (const auto& condition : conditions)
        _conditions.emplace_back(Row::column(condition.first), condition.second);
}

List<Row> RowSet::rows() const
{
    List<Row> all = _table.rows();
    // Without conditions every row matches, so the copy is returned without a second pass.
    if (_conditions.empty())
        return all;
    List<Row> kept;
    kept.reserve(all.size());
    for (const Row& row : all) {
        bool matches = true;
        for (const auto& condition : _conditions) {
            // The member pointer applies to condition.first as a whole: it selects the row's
            // field, which must equal the required value exactly.
            if (row.*condition.first != condition.second) {
                matches = false;
                break;
            }
        }
        if (matches)
            kept.append(row);
    }
    return kept;
}

GroupedSet RowSet::groupBy(const QString& column) const
{
    // The result refers to this row set, so on a temporary one it must be used within the same
    // expression, as in filter(...).groupBy(...).toJson().
    return GroupedSet(*this, column);
}

std::optional<long long> RowSet::toNumber(const QString& aggregator) const
{
    const Aggregator::Function function = Aggregator::byName(aggregator);
    return function(rows());
}

QList<std::optional<long long>> RowSet::toNumbers(const QList<QString>& aggregators) const
{
    const QList<Aggregator::Function> functions = Aggregator::byNames(aggregators);
    QList<std::optional<long long>> results;
    results.reserve(functions.size());
    // The table may gain or lose rows between two names, so a count and a sum from one call need
    // not describe the same rows.
    for (const Aggregator::Function& function : functions)
        results.append(function(rows()));
    return results;
}

QJsonArray RowSet::toJson() const
{
    QJsonArray array;
    for (const Row& row : rows())
        array.append(row.toJson());
    return array;
}

QJsonObject RowSet::toJson(const QList<QString>& aggregators) const
{
    const QList<Aggregator::Function> functions = Aggregator::byNames(aggregators);
    QJsonObject object;
    for (int i = 0; i < functions.size(); ++i)
        object.insert(aggregators.at(i), Aggregator::toJson(functions.at(i)(rows())));
    return object;
}

} // namespace RPC::Latency
