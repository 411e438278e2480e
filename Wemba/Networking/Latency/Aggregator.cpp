/*
 * Turns an aggregator name into a plain function over rows, and that function's result into JSON.
 * Callers resolve names first through byName or byNames, which throw on an unknown one, and then
 * hand rows to the functions they got. The functions keep no state, so one can serve group after
 * group. An empty optional carries "no value" through to toJson, which writes it as null.
 */
#include "Wemba/Networking/Latency/Aggregator.h"

#include "Wemba/Networking/Latency/InvalidInput.h"

#include <algorithm>
#include <vector>

namespace RPC::Latency {

namespace {

std::vector<long long> timesOf(const List<Row>& rows)
{
    std::vector<long long> times;
    times.reserve(static_cast<size_t>(rows.size()));
    for (const Row& row : rows)
        times.push_back(row.time);
    return times;
}

std::optional<long long> count(const List<Row>& rows)
{
    return rows.size();
}

std::optional<long long> sum(const List<Row>& rows)
{
    if (rows.isEmpty())
        return std::nullopt;
    long long total = 0;
    for (const Row& row : rows)
        total += row.time;
    return total;
}

// The dereference of sum() relies on the check for empty rows, which also keeps the division from
// dividing by zero. Times 3 and 4 give 7 / 2 = 3.
std::optional<long long> average(const List<Row>& rows)
{
    if (rows.isEmpty())
        return std::nullopt;
    return *sum(rows) / rows.size();
}

std::optional<long long> median(const List<Row>& rows)
{
    if (rows.isEmpty())
        return std::nullopt;
    // A copy of the times, because nth_element reorders what it works on and the rows are const.
    std::vector<long long> times = timesOf(rows);
    const auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    // Only the middle element has to reach its sorted place; everything before it is then no
    // larger, which the search for the lower middle value depends on. Times 5, 1, 4, 2 put 4 at
    // index 2, the largest before it is 2, and the result is (2 + 4) / 2 = 3.
    std::nth_element(times.begin(), middle, times.end());
    if (times.size() % 2 == 1)
        return *middle;
    // The lower middle value is the largest of the half before the middle.
    const long long lower = *std::max_element(times.begin(), middle);
    return (lower + *middle) / 2;
}

std::optional<long long> maximum(const List<Row>& rows)
{
    if (rows.isEmpty())
        return std::nullopt;
    long long result = rows.first().time;
    for (const Row& row : rows)
        result = std::max(result, row.time);
    return result;
}

std::optional<long long> minimum(const List<Row>& rows)
{
    if (rows.isEmpty())
        return std::nullopt;
    long long result = rows.first().time;
    for (const Row& row : rows)
        result = std::min(result, row.time);
    return result;
}

} // namespace

Aggregator::Function Aggregator::byName(const QString& name)
{
    if (name == QLatin1String("count"))
        return count;
    if (name == QLatin1String("sum"))
        return sum;
    if (name == QLatin1String("average"))
        return average;
    if (name == QLatin1String("median"))
        return median;
    if (name == QLatin1String("max"))
        return maximum;
    if (name == QLatin1String("min"))
        return minimum;
    throw InvalidInput(QStringLiteral("Invalid latency aggregator: ") + name, {}, HERE);
}

QList<Aggregator::Function> Aggregator::byNames(const QList<QString>& names)
{
    QList<Function> functions;
    functions.reserve(names.size());
    for (const QString& name : names)
        functions.append(byName(name));
    return functions;
}

QJsonValue Aggregator::toJson(const std::optional<long long>& result)
{
    return result ? QJsonValue(static_cast<qint64>(*result)) : QJsonValue(QJsonValue::Null);
}

} // namespace RPC::Latency
