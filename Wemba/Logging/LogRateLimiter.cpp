/*
 * Decides for each source whether a log line passes, and hands the counts of dropped lines to the
 * caller. admit() holds the mutex throughout: it reads the clock, prunes when due, finds or
 * creates the entry, and then counts the line. The clock therefore must not call back into the
 * limiter.
 */
#include "LogRateLimiter.h"

#include <QElapsedTimer>

#include <algorithm>

namespace {

qint64 monotonicMs()
{
    static const QElapsedTimer start = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return start.elapsed();
}

} // namespace

const QString& LogRateLimiter::otherSources()
{
    static const QString other = QStringLiteral("other sources");
    return other;
}

LogRateLimiter::LogRateLimiter(int limit, qint64 windowMs, Clock clock)
    : _limit(limit), _windowMs(windowMs), _clock(clock ? std::move(clock) : Clock(&monotonicMs))
{
}

LogRateLimiter::Verdict LogRateLimiter::admit(const QString& source)
{
    Verdict verdict;
    std::lock_guard<std::mutex> lock(_mutex);
    const qint64 now = _clock();
    // Expired entries go once per window, and at most once a second while
    // every entry is taken, so that the walk costs little per line.
    const bool full = _entries.size() >= maximumSources - 1;
    if (now - _lastPrune >= (full ? std::min<qint64>(_windowMs, 1000) : _windowMs)) {
        _lastPrune = now;
        prune(now, verdict.dropped);
    }
    auto it = _entries.find(source);
    if (it == _entries.end()) {
        // The last entry is kept for the other sources.
        if (_entries.size() >= maximumSources - 1) {
            // At 4095 entries a new source gets the shared entry, which becomes the 4096th; later
            // new sources find it there.
            it = _entries.find(otherSources());
            if (it == _entries.end())
                it = _entries.insert(otherSources(), Entry{now, 0, 0});
        } else {
            it = _entries.insert(source, Entry{now, 0, 0});
        }
    }
    Entry& entry = it.value();
    // A new window resets passed but keeps dropped. With a limit of 10, 15 lines in one window
    // leave dropped at 5, and the first line after it passes and reports 5.
    if (now - entry.windowStart >= _windowMs) {
        entry.windowStart = now;
        entry.passed = 0;
    }
    if (entry.passed >= _limit) {
        ++entry.dropped;
        return verdict;
    }
    ++entry.passed;
    if (entry.dropped > 0) {
        // The entry's own key is used, as the line may have been counted against the shared entry.
        verdict.dropped[it.key()] += entry.dropped;
        entry.dropped = 0;
    }
    verdict.pass = true;
    return verdict;
}

void LogRateLimiter::prune(qint64 now, QHash<QString, qint64>& dropped)
{
    for (auto it = _entries.begin(); it != _entries.end();) {
        if (now - it.value().windowStart < _windowMs) {
            ++it;
            continue;
        }
        if (it.value().dropped > 0)
            dropped[it.key()] += it.value().dropped;
        // erase() returns the next entry, so the loop steps forward itself only past entries it
        // keeps.
        it = _entries.erase(it);
    }
}

void LogRateLimiter::reset(Clock clock)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _clock = clock ? std::move(clock) : Clock(&monotonicMs);
    _entries.clear();
    // The new clock may have another start, so the last prune is restated in its time.
    _lastPrune = _clock();
}

int LogRateLimiter::sources() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _entries.size();
}
