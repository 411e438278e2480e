#include "Wemba/HTTP/LoginThrottle.h"

#include "Wemba/Logging/Log.h"

#include <QElapsedTimer>

#include <algorithm>

namespace HTTP {

namespace {

constexpr qint64 lineWindowMs = 60 * 1000;

qint64 throttleClockMs()
{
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
    const Entry* entry = find(sourceKey(source), now);
    if (!entry || entry->failures < _limits.freeFailures)
        return {};
    const qint64 ahead = entry->answerAt - now;
    if (ahead <= _limits.maximumWaitMs)
        return {};
    return {false, ahead - _limits.maximumWaitMs};
}

qint64 LoginThrottle::failed(const QHostAddress& source)
{
    const qint64 now = _clock();
    const QString key = sourceKey(source);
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
    entry->answerAt = std::max(now, entry->answerAt) + delay;
    return entry->answerAt - now;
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
    auto oldest = _entries.begin();
    for (auto it = _entries.begin(); it != _entries.end(); ++it) {
        if (it->lastFailure < oldest->lastFailure)
            oldest = it;
    }
    if (oldest != _entries.end())
        _entries.erase(oldest);
}

void LoginThrottle::log(const QString& key, Entry& entry, qint64 now)
{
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
    const int failures = entry.unlogged;
    const int total = entry.failures;
    entry.unlogged = 0;
    const QString& service = _service;
    const QString& source = key;
    LOG_WARNING("Failed login to the {service} from {source} ({failures} since the last report of it, {total} in "
                "all)",
                service, source, failures, total);
}

} // namespace HTTP
