#pragma once

#include <QHash>
#include <QHostAddress>
#include <QString>

#include <functional>
#include <vector>

namespace HTTP {

// Slows down password guessing, per source address: IPv4 addresses (also
// written as IPv4-mapped IPv6) each count alone, IPv6 addresses by their /64
// network, which one host usually holds whole.
//
// The first freeFailures failed logins of a source are answered at once.
// Every later one is held before its answer, firstDelayMs doubled with each
// further failure up to maximumDelayMs, and the held answers of one source go
// out one after the other, so that a source gets one answer per delay
// however many connections it opens. While the answers held for a source
// reach more than maximumWaitMs ahead, its credentials are not checked at
// all (admit says when to come back); so a source that drops its connections
// instead of waiting checks no more passwords for it. A source is forgotten
// forgetAfterMs after its last failure. Right credentials are never held.
//
// Failures are logged as Warnings, one line a minute at most for a source
// and maximumLinesPerMinute lines a minute in all, each naming how many
// failures came since the source's previous line. At most maximumSources sources
// are tracked; when every place is taken, the one whose last failure is
// oldest gives way.
//
// Across all sources together, at most maximumFailuresPerSecond failed
// logins are counted in any second: once that many fell within the last
// second, no source's credentials are checked until the oldest of them is a
// second old, so that many addresses, each with its own free failures,
// cannot check more passwords than that between them. The one exception are
// sources whose last login succeeded (at most maximumTrustedSources of them,
// each for forgetAfterMs): their credentials are still checked, so that a
// front end that is logged in keeps its access during a flood from other
// addresses; a failure ends the exception for its source. While logins are
// refused this way, one Warning a minute names the flood and how many were
// refused. Used on one thread.
class LoginThrottle {
public:
    struct Limits {
        int freeFailures = 5;
        qint64 firstDelayMs = 500;
        qint64 maximumDelayMs = 10000;
        qint64 maximumWaitMs = 30000;
        qint64 forgetAfterMs = 15 * 60 * 1000;
        int maximumSources = 4096;
        int maximumLinesPerMinute = 20;
        int maximumFailuresPerSecond = 100;
        int maximumTrustedSources = 64;
    };
    // Milliseconds since an arbitrary start, never going back.
    using Clock = std::function<qint64()>;

    // service names what is logged into ("command API").
    explicit LoginThrottle(QString service);
    LoginThrottle(QString service, Limits limits, Clock clock = Clock());

    // Whether credentials from the source may be checked now; when not,
    // retryAfterMs says how long until they may, and flood whether the
    // budget of all sources is spent (else the source's own).
    struct Admission {
        bool check = true;
        qint64 retryAfterMs = 0;
        bool flood = false;
    };
    Admission admit(const QHostAddress& source);
    // Counts a failed login of the source; returns the milliseconds its
    // answer is held (0: answered at once).
    qint64 failed(const QHostAddress& source);
    // Counts a successful login of the source.
    void succeeded(const QHostAddress& source);

    // The key a source counts under: "192.0.2.1", "2001:db8:0:1::/64".
    static QString sourceKey(const QHostAddress& source);
    // Sources tracked now.
    int sources() const { return _entries.size(); }

private:
    struct Entry {
        int failures = 0;
        qint64 lastFailure = 0;
        // The time the last held answer goes out.
        qint64 answerAt = 0;
        // Failures since the last Warning line about the source, and when
        // that line was written (-1: never).
        int unlogged = 0;
        qint64 loggedAt = -1;
    };
    // The entry of the key, forgotten first when it is too old; null when
    // there is none.
    Entry* find(const QString& key, qint64 now);
    // Makes room for one more entry.
    void makeRoom(qint64 now);
    void log(const QString& key, Entry& entry, qint64 now);
    // Whether the failures of the last second reach the budget; when so,
    // waitMs says until when they do.
    bool budgetSpent(qint64 now, qint64& waitMs) const;
    bool trusted(const QString& key, qint64 now);
    void logFlood(qint64 now);

    const QString _service;
    const Limits _limits;
    const Clock _clock;
    QHash<QString, Entry> _entries;
    // The minute the lines written so far count in.
    qint64 _linesSince = 0;
    int _lines = 0;
    // The times of the latest failures of all sources, as a ring of at most
    // maximumFailuresPerSecond; _nextFailure is the oldest once it is full.
    std::vector<qint64> _failureTimes;
    size_t _nextFailure = 0;
    // Sources whose last login succeeded, with its time.
    QHash<QString, qint64> _trusted;
    // Logins refused for the flood since its last Warning line, and when
    // that line was written (-1: never).
    qint64 _floodRefused = 0;
    qint64 _floodLoggedAt = -1;
};

} // namespace HTTP
