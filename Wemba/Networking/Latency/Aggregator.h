#pragma once

#include "Wemba/Model/List.h"
#include "Wemba/Networking/Latency/Row.h"

#include <QJsonValue>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace RPC::Latency {

// The named functions that reduce rows to one number over their "time"
// column: "count" (0 for no rows), "sum", "average", "median", "max" and
// "min" (no value for no rows). Averages and the median of an even number of
// rows divide as integers, truncating toward zero.
class Aggregator {
public:
    using Function = std::function<std::optional<long long>(const List<Row>&)>;

    // The function of that name, exactly; throws InvalidInput
    // "Invalid latency aggregator: <name>" for any other.
    static Function byName(const QString& name);
    // Every name resolved in order, before anything is computed: the first
    // unknown one throws.
    static QList<Function> byNames(const QList<QString>& names);
    // A result as JSON: the number, or null for no value.
    static QJsonValue toJson(const std::optional<long long>& result);
};

} // namespace RPC::Latency
