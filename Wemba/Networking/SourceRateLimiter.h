#pragma once

#include <QElapsedTimer>
#include <QHostAddress>
#include <QtGlobal>

#include <array>
#include <cstddef>
#include <functional>
#include <map>

// Admits events of unauthenticated sources (the sender addresses of
// datagrams) at a sustained rate per source and in all: each source may spend
// a burst at once and regains one event per interval, and all sources
// together likewise with their own burst and interval, so that many sources
// (spoofed addresses) cost no more than the total. An event refused by either
// is charged to neither.
//
// It holds the state of at most maxSources sources (a time each). When a new
// source finds the table full, the sources back at their full burst are
// forgotten, and when that frees less than a quarter of the table, all are:
// a flood of more sources than the table holds gets fresh bursts, which the
// total still bounds. Not thread-safe: used on one thread.
class SourceRateLimiter {
public:
    // Milliseconds since the limiter was made; tests inject their own.
    using Clock = std::function<qint64()>;

    struct Rate {
        // Events admitted at once.
        int burst;
        // Milliseconds in which one event is regained.
        qint64 intervalMs;
    };

    SourceRateLimiter(Rate perSource, Rate total, std::size_t maxSources, Clock clock = {});

    // Admits and counts one event of the source when both its own and the
    // total budget allow it.
    bool admit(const QHostAddress& source);

    // Sources whose state is held.
    std::size_t sources() const { return _sources.size(); }

private:
    using Address = std::array<quint8, 16>;

    static Address addressOf(const QHostAddress& source);
    // Whether one more event fits a budget whose next free time is `next`.
    static bool fits(qint64 next, const Rate& rate, qint64 now);
    static qint64 charged(qint64 next, const Rate& rate, qint64 now);
    void makeRoom(qint64 now);

    const Rate _perSource;
    const Rate _total;
    const std::size_t _maxSources;
    Clock _clock;
    QElapsedTimer _timer;
    // Per source and in all, the time at which its budget is full again: an
    // event is admitted while that lies less than a burst of intervals ahead.
    std::map<Address, qint64> _sources;
    qint64 _totalNext = 0;
};
