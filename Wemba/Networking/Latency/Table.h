#pragma once

#include "Wemba/Cryptography/PeerKey.h"
#include "Wemba/Model/List.h"
#include "Wemba/Networking/Latency/Row.h"
#include "Wemba/Networking/Latency/RowSet.h"
#include "Wemba/Networking/RPC/Direction.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QObject>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

namespace RPC {

class Hub;

namespace Latency {

// How long each RPC exchange of this device took during the last hour: fed
// by the hub's logRequest and logResponse signals, queried through filtered,
// grouped and aggregated views. Keeps nothing on disk and never touches the
// traffic it measures.
//
// Lives on the hub's thread; every operation is safe from any thread: the
// slots and rows() hold the table's mutex for their whole run, and queries
// work on a copy of the rows.
class Table : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Connects the hub's signals to the slots of the same names. The clock
    // is the steady clock unless a test gives its own.
    explicit Table(const RPC::Hub& hub, QObject* parent = nullptr, Clock clock = {});
    ~Table() override;

    // Every row of the last hour, in the order the exchanges ended.
    List<Row> rows() const;
    // The rows whose text columns equal the values; throws InvalidInput for
    // a column that is not one of the four text columns.
    RowSet filter(const std::map<QString, QString>& conditions) const;
    // The same as on filter({}).
    std::optional<long long> toNumber(const QString& aggregator) const;
    QList<std::optional<long long>> toNumbers(const QList<QString>& aggregators) const;

public slots:
    // An exchange started; a key already pending keeps its first time.
    void logRequest(const PeerKey& peer, RPC::Direction direction, const QByteArray& requestKey,
                    const QByteArray& procedureId);
    // The exchange with that key ended: one row, unless nothing matching is
    // pending.
    void logResponse(const PeerKey& peer, RPC::Direction direction, const QByteArray& requestKey, bool success);

private:
    using Key = std::tuple<PeerKey, RPC::Direction, QByteArray>;
    using Started = std::pair<QByteArray, std::chrono::steady_clock::time_point>;

    // Drops the front rows older than an hour; the caller holds the mutex.
    void expire(std::chrono::steady_clock::time_point now) const;

    Clock _clock;
    mutable QMutex _mutex;
    std::map<Key, Started> _pending;
    mutable List<Row> _rows;
};

} // namespace Latency
} // namespace RPC
