/*
 * Decides whether a login may be checked and how long a failed one is held, from counters kept per
 * source key and a ring of recent failure times shared by all sources. A caller asks admit first,
 * checks the credentials only when told to, then reports the outcome through failed or succeeded.
 * The holding itself is up to the caller, since failed only returns the time. Entries and trusted
 * sources expire when they are looked up, without a timer, and a full table gives up its oldest.
 */
#include "Wemba/HTTP/LoginThrottle.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Logging/LogValues.h"

#include <QElapsedTimer>

#include <algorithm>

namespace HTTP {

namespace {

constexpr qint64 lineWindowMs = 60 * 1000;
// The span the budget of all sources' failures counts in.
constexpr qint64 budgetWindowMs = 1000;

qint64 throttleClockMs()
{
    // Starts at the first call, so the default clock begins near 0; the tests on times that were
    // never set have to work with such small values.
    static const QElapsedTimer start = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return start.elapsed();
}

} // namespace

LoginThrottle::LoginThrottle(QString service) : LoginThrottle(std::move(service), Limits())
{
}

LoginThrottle::LoginThrottle(QString service, Limits limits, Clock clock)
    : _service(std::move(service)), _limits(limits), _clock(clock ? std::move(clock) : Clock(&throttleClockMs))
{
    // One window back, so that the first failure line opens a window of its own.
    _linesSince = _clock() - lineWindowMs;
}

QString LoginThrottle::sourceKey(const QHostAddress& source)
{
    bool isV4 = false;
    const quint32 v4 = source.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4).toString();
    if (source.protocol() != QAbstractSocket::IPv6Protocol)
        return source.toString();
    Q_IPV6ADDR bytes = source.toIPv6Address();
    // Clears the last 8 of the 16 bytes, so addresses that differ only there get one key.
    std::fill(bytes.c + 8, bytes.c + 16, quint8(0));
    return QHostAddress(bytes).toString() + QStringLiteral("/64");
}

LoginThrottle::Entry* LoginThrottle::find(const QString& key, qint64 now)
{
    const auto it = _entries.find(key);
    if (it == _entries.end())
        return nullptr;
    if (now - it->lastFailure >= _limits.forgetAfterMs) {
        _entries.erase(it);
        return nullptr;
    }
    return &it.value();
}

LoginThrottle::Admission LoginThrottle::admit(const QHostAddress& source)
{
    const qint64 now = _clock();
    const QString key = sourceKey(source);
    const Entry* entry = find(key, now);
    if (entry && entry->failures >= _limits.freeFailures) {
        const qint64 ahead = entry->answerAt - now;
        // The retry time is the part beyond the limit: answers held 35500 ms ahead with a limit of
        // 30000 give 5500.
        if (ahead > _limits.maximumWaitMs)
            return {false, ahead - _limits.maximumWaitMs, false};
    }
    qint64 waitMs = 0;
    // Trust is looked up only once the budget is spent, and it does not lift the source's own
    // limit, which was tested above.
    if (!budgetSpent(now, waitMs) || trusted(key, now))
        return {};
    ++_floodRefused;
    logFlood(now);
    return {false, waitMs, true};
}

qint64 LoginThrottle::failed(const QHostAddress& source)
{
    const qint64 now = _clock();
    const QString key = sourceKey(source);
    _trusted.remove(key);
    if (_limits.maximumFailuresPerSecond > 0) {
        // The ring grows to its limit, then overwrites its oldest time. With a limit of 3 and
        // times 10, 20, 30, a failure at 40 replaces 10 and _nextFailure moves on to 20.
        if (_failureTimes.size() < size_t(_limits.maximumFailuresPerSecond)) {
            _failureTimes.push_back(now);
        } else {
            _failureTimes[_nextFailure] = now;
            _nextFailure = (_nextFailure + 1) % _failureTimes.size();
        }
    }
    // Looked up before makeRoom, so a source already tracked pushes no other out.
    Entry* entry = find(key, now);
    if (!entry) {
        makeRoom(now);
        entry = &_entries[key];
    }
    ++entry->failures;
    ++entry->unlogged;
    entry->lastFailure = now;
    log(key, *entry, now);
    const int beyond = entry->failures - _limits.freeFailures;
    if (beyond <= 0)
        return 0;
    // Doubling up to the cap; the shift stays far from overflow.
    const qint64 delay = std::min(_limits.maximumDelayMs, _limits.firstDelayMs << std::min(beyond - 1, 30));
    // Queues behind the source's earlier answers, or counts from now when none is pending. With
    // the default limits, failures 6 to 12 all at time 0 add 500, 1000, 2000, 4000, 8000, 10000
    // and 10000 ms, which puts answerAt at 35500.
    entry->answerAt = std::max(now, entry->answerAt) + delay;
    return entry->answerAt - now;
}

void LoginThrottle::succeeded(const QHostAddress& source)
{
    if (_limits.maximumTrustedSources <= 0)
        return;
    const qint64 now = _clock();
    const QString key = sourceKey(source);
    // A source already listed only gets a new time. The limit is above 0 here, so a full table has
    // an oldest to erase.
    if (!_trusted.contains(key) && _trusted.size() >= _limits.maximumTrustedSources) {
        auto oldest = _trusted.begin();
        for (auto it = _trusted.begin(); it != _trusted.end(); ++it) {
            if (it.value() < oldest.value())
                oldest = it;
        }
        _trusted.erase(oldest);
    }
    _trusted[key] = now;
}

bool LoginThrottle::trusted(const QString& key, qint64 now)
{
    const auto it = _trusted.find(key);
    if (it == _trusted.end())
        return false;
    if (now - it.value() >= _limits.forgetAfterMs) {
        _trusted.erase(it);
        return false;
    }
    return true;
}

bool LoginThrottle::budgetSpent(qint64 now, qint64& waitMs) const
{
    if (_limits.maximumFailuresPerSecond <= 0 || _failureTimes.size() < size_t(_limits.maximumFailuresPerSecond))
        return false;
    const qint64 oldest = _failureTimes[_nextFailure];
    if (now - oldest >= budgetWindowMs)
        return false;
    // With the oldest failure at 200 and now at 900, the budget frees up at 1200, so waitMs is
    // 300.
    waitMs = oldest + budgetWindowMs - now;
    return true;
}

void LoginThrottle::logFlood(qint64 now)
{
    // The -1 needs its own test: at clock 500 the difference would be 501, under a minute, and the
    // first line would be held back.
    if (_floodLoggedAt >= 0 && now - _floodLoggedAt < lineWindowMs)
        return;
    _floodLoggedAt = now;
    const QString& service = _service;
    const LogValue::Number limit{_limits.maximumFailuresPerSecond};
    const LogValue::Number refused{_floodRefused};
    _floodRefused = 0;
    LOG_WARNING("Login flood at the {service}: {limit} failed logins a second from all addresses together are "
                "reached; {refused} logins answered 429 without a check since the last report of it",
                service, limit, refused);
}

void LoginThrottle::makeRoom(qint64 now)
{
    if (_entries.size() < _limits.maximumSources)
        return;
    for (auto it = _entries.begin(); it != _entries.end();) {
        if (now - it->lastFailure >= _limits.forgetAfterMs)
            it = _entries.erase(it);
        else
            ++it;
    }
    if (_entries.size() < _limits.maximumSources)
        return;
    // Reached only when dropping the expired entries left the table full, so a live one has to go.
    auto oldest = _entries.begin();
    for (auto it = _entries.begin(); it != _entries.end(); ++it) {
        if (it->lastFailure < oldest->lastFailure)
            oldest = it;
    }
    // With a limit of 0 the table can be empty here.
    if (oldest != _entries.end())
        _entries.erase(oldest);
}

void LoginThrottle::log(const QString& key, Entry& entry, qint64 now)
{
    // Both early returns leave unlogged as it is, so the failures they pass over are counted in
    // the source's next line. The source's own minute is tested first, so its repeats use up none
    // of the shared lines.
    if (entry.loggedAt >= 0 && now - entry.loggedAt < lineWindowMs)
        return;
    if (now - _linesSince >= lineWindowMs) {
        _linesSince = now;
        _lines = 0;
    }
    if (_lines >= _limits.maximumLinesPerMinute)
        return;
    ++_lines;
    entry.loggedAt = now;
    const LogValue::Number failures{entry.unlogged};
    const LogValue::Number total{entry.failures};
    entry.unlogged = 0;
    const QString& service = _service;
    const QString& source = key;
    LOG_WARNING("Failed login to the {service} from {source} ({failures} since the last report of it, {total} in "
                "all)",
                service, source, failures, total);
}

} // namespace HTTP
