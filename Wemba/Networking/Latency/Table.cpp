/*
 * Pairs each logged request with its response and keeps the finished exchanges as rows for about
 * an hour. The hub's signals drive the writing: logRequest stores the start time under peer,
 * direction and request key, and logResponse looks that entry up, appends a row and erases it.
 * Queries copy the rows under the same mutex and then filter and aggregate the copy without
 * holding it.
 */
#include "Wemba/Networking/Latency/Table.h"

#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/ServiceInfo.h"

#include <QMutexLocker>

namespace RPC::Latency {

namespace {

constexpr std::chrono::hours lifetime(1);

// Nanoseconds to milliseconds, rounded up.
long long roundedUpMilliseconds(std::chrono::nanoseconds elapsed)
{
    // 2,000,001 ns gives 2 with a remainder of 1, hence 3 ms; exactly 2,000,000 ns stays 2 ms.
    const long long nanoseconds = elapsed.count();
    long long milliseconds = nanoseconds / 1000000;
    if (nanoseconds % 1000000 > 0)
        ++milliseconds;
    return milliseconds;
}

} // namespace

// An empty clock falls back to the steady clock, so _clock can be called without a check.
Table::Table(const RPC::Hub& hub, QObject* parent, Clock clock)
    : QObject(parent), _clock(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now))
{
    connect(&hub, &RPC::Hub::logRequest, this, &Table::logRequest);
    connect(&hub, &RPC::Hub::logResponse, this, &Table::logResponse);
}

Table::~Table() = default;

// The caller must hold _mutex. Removal starts at the front and stops at the first row requested
// within the lifetime; pending requests are not touched.
void Table::expire(std::chrono::steady_clock::time_point now) const
{
    while (!_rows.isEmpty() && now - _rows.first().requestTime > lifetime)
        _rows.removeFirst();
}

void Table::logRequest(const PeerKey& peer, RPC::Direction direction, const QByteArray& requestKey,
                       const QByteArray& procedureId)
{
    QMutexLocker lock(&_mutex);
    const auto now = _clock();
    expire(now);
    // The direction is part of the key, so a request sent to a peer and one served for it stay
    // apart even if their request keys are equal.
    _pending.emplace(Key(peer, direction, requestKey), Started(procedureId, now));
}

void Table::logResponse(const PeerKey& peer, RPC::Direction direction, const QByteArray& requestKey, bool success)
{
    QMutexLocker lock(&_mutex);
    const auto now = _clock();
    expire(now);
    const auto it = _pending.find(Key(peer, direction, requestKey));
    // A response without a pending request has no start time to measure from and leaves no row;
    // this also covers a second response to the same request.
    if (it == _pending.end())
        return;
    Row row;
    row.requestTime = it->second.second;
    row.peerKey = peer.encodeBase64();
    row.direction = direction == RPC::Direction::Outgoing ? QStringLiteral("out") : QStringLiteral("in");
    row.protocol = ServiceInfo::nameFor(it->second.first);
    row.status = success ? QStringLiteral("success") : QStringLiteral("failure");
    row.time = roundedUpMilliseconds(now - row.requestTime);
    _rows.append(std::move(row));
    _pending.erase(it);
}

List<Row> Table::rows() const
{
    QMutexLocker lock(&_mutex);
    // Expiring on reads as well keeps old rows from showing up when no traffic has been logged for
    // a while.
    expire(_clock());
    // A copy of its own, not the table's shared list: the table appends in
    // place while queries run on other threads, and a shared list would be
    // detached by whichever side touched it first.
    List<Row> copy;
    copy.reserve(_rows.size());
    for (const Row& row : qAsConst(_rows))
        copy.append(row);
    return copy;
}

RowSet Table::filter(const std::map<QString, QString>& conditions) const
{
    return RowSet(*this, conditions);
}

std::optional<long long> Table::toNumber(const QString& aggregator) const
{
    // Empty conditions select every row. No lock is taken here, because the row set calls back
    // into rows(), which takes it.
    return RowSet(*this, {}).toNumber(aggregator);
}

QList<std::optional<long long>> Table::toNumbers(const QList<QString>& aggregators) const
{
    return RowSet(*this, {}).toNumbers(aggregators);
}

} // namespace RPC::Latency
