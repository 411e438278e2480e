#pragma once

#include <QHash>
#include <QString>

#include <functional>
#include <mutex>

// Counts log lines per source within fixed windows: at most `limit` lines of
// one source pass per window, the rest are dropped and counted. The count of a
// source's dropped lines is handed out once, with the first line of it that
// passes after its window ended, or when its entry is pruned. At most
// `maximumSources` sources are tracked; lines of further sources count
// against one shared entry, so that a flood of new sources costs bounded
// memory. Every operation may be called from any thread.
class LogRateLimiter {
public:
    // Milliseconds since an arbitrary start, never going back.
    using Clock = std::function<qint64()>;

    static constexpr int defaultLimit = 10;
    static constexpr qint64 defaultWindowMs = 60 * 1000;
    static constexpr int maximumSources = 4096;

    // The source whose lines count when every tracked entry is taken.
    static const QString& otherSources();

    explicit LogRateLimiter(int limit = defaultLimit, qint64 windowMs = defaultWindowMs, Clock clock = {});

    struct Verdict {
        // Whether the line is written.
        bool pass = false;
        // Dropped lines whose count is now due, by source: the line's own
        // source when it passes again, and sources whose entries were pruned.
        // Due whether or not the line itself passes.
        QHash<QString, qint64> dropped;
    };

    Verdict admit(const QString& source);
    // Forgets every source and takes the clock (the monotonic one when empty).
    void reset(Clock clock = {});
    // Sources tracked now.
    int sources() const;

private:
    struct Entry {
        qint64 windowStart = 0;
        int passed = 0;
        qint64 dropped = 0;
    };
    // Removes the entries whose window ended, reporting their drops. Under
    // the mutex.
    void prune(qint64 now, QHash<QString, qint64>& dropped);

    mutable std::mutex _mutex;
    const int _limit;
    const qint64 _windowMs;
    Clock _clock;
    QHash<QString, Entry> _entries;
    qint64 _lastPrune = 0;
};
