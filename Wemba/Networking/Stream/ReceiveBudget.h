#pragma once

#include <QPointer>
#include <QtGlobal>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

class QObject;

namespace Stream {

// The bytes of incoming frames that stream connections hold at once, across
// all of them: received bytes no frame has taken yet, and frames cut from the
// stream that have not been handed on. Every connection may hold a small base
// without asking: a frame's header, a block of small frames. Beyond it, a
// connection takes one of a fixed number of free shares while one is free,
// and holds up to a share without asking until it gives the free share back
// (once it has held no more than its base for a while). A connection whose
// frames need more than its base or free share asks the shared pool for the
// whole excess, and is granted it only whole, in the order of asking; until
// then it reads no further than what it may hold already, and the sender
// meets the transport's flow control. Waiting accounts get free shares that
// come back before anyone else, in the order they asked.
//
// So what all connections hold is bounded whatever their number: the free
// shares, the pool, and a base for each connection (at the defaults 32 x
// 1.06 MiB + 32 MiB + 64 KiB per connection), where a share for every
// connection was unbounded in theirs. The first connections to receive large
// frames, a sync between two devices among them, hold a free share and never
// ask more of the pool than their frames beyond a share; connections beyond
// the free shares still get every frame through, by the pool.
//
// A grant is a lease on the pool while others wait for it. A connection that
// holds pool bytes while a frame of it is still arriving, and while other
// accounts wait, must keep receiving at the lease's rate: counted from the
// moment both began, after a grace period, it must have received at least
// rate times the time beyond the grace. One that falls behind loses its grant
// and its connection is closed (its partial frame cannot be given back any
// other way); its peer may connect again and ask behind the others. Nobody
// waiting, or frames received whole and not yet handed on, cost no lease: a
// slow peer alone is never cut, and a slow dispatcher is not the peer's fault.
// Holding the pool thus costs a sender bandwidth, and trickling frames cannot
// hold it for ever: no holder keeps it longer than the grace plus its grant's
// bytes at the lease's rate (16 MiB: about 4.5 minutes at the defaults) once
// another waits, and a waiting frame gets the pool in turn. A free share costs
// no lease: what the free shares hold is bounded by their number.
//
// Nothing can wait for ever: a connection holds pool bytes only for frames
// whose every byte it was granted, which arrive at no less than the lease's
// rate while others wait, and for frames it has received whole, which it
// hands on without reading anything more. A connection waits at most for the
// grants asked before its own, never for one asked after it, so a large frame
// is not starved by a stream of small ones. The pool must hold the largest
// frame. Accounts may live on any thread.
class ReceiveBudget {
public:
    // Two frames of the largest size at once.
    static constexpr qint64 defaultPool = 32ll * 1024 * 1024;
    // A packet of 1 MiB with the headers around it fits, and so does a
    // stream of 64 KiB blocks that a slow event loop lets pile up.
    static constexpr qint64 defaultShare = 1024 * 1024 + 64 * 1024;
    // Connections holding a share at once without asking: a few peers
    // sending large frames together, a sync among them.
    static constexpr int defaultFreeShares = 32;
    // What every connection holds without asking: the read-ahead between
    // frames, a frame's header, small frames.
    static constexpr qint64 defaultBase = 64 * 1024;

    // What a connection holding pool bytes must receive while others wait.
    struct Lease {
        // Bytes a second, beyond the grace.
        qint64 rate;
        qint64 graceMs;
    };
    // 512 kbit/s, after 10 s.
    static constexpr Lease defaultLease = {64 * 1024, 10000};

    ReceiveBudget(qint64 pool, qint64 share, Lease lease = defaultLease, int freeShares = defaultFreeShares,
                  qint64 base = defaultBase);
    ~ReceiveBudget();
    ReceiveBudget(const ReceiveBudget&) = delete;
    ReceiveBudget& operator=(const ReceiveBudget&) = delete;

    // The budget of this process's stream connections.
    static ReceiveBudget& global();

    qint64 pool() const { return _pool; }
    qint64 share() const { return _share; }
    qint64 base() const { return _base; }
    // The free shares not held now.
    int freeShares() const;
    const Lease& lease() const { return _lease; }
    // Pool bytes granted now, and the most granted at once so far.
    qint64 granted() const;
    qint64 peakGranted() const;
    // Accounts waiting for a grant.
    int waiting() const;

    // What one connection holds. The callback runs on the context's thread,
    // from its event loop, when a grant the account waited for is given;
    // never after the account or the context has gone.
    class Account {
    public:
        Account(ReceiveBudget& budget, QObject* context, std::function<void()> granted);
        // Gives back what it holds and stops waiting.
        ~Account();
        Account(const Account&) = delete;
        Account& operator=(const Account&) = delete;

        // The account is about to hold this many bytes. Beyond the base it
        // takes a free share if it has none and one is free, and keeps it
        // until giveBack(). The pool bytes beyond its base or free share are
        // asked for, or what is no longer needed goes back. Returns the bytes
        // it may hold now: the base or a share, plus its grant.
        qint64 claim(qint64 bytes);
        // The account holds no more than its base from now: its free share
        // and its grant go back, and it stops waiting. Returns the base.
        qint64 giveBack();
        // The base or the share, plus the grant.
        qint64 limit() const;
        // Whether it holds a free share; without the budget's lock, for the
        // owner between its claims (only a claim that waits may get one).
        bool holdsFreeShare() const { return _freeShare.load(std::memory_order_relaxed); }
        bool isWaiting() const;
        ReceiveBudget& budget() const { return _budget; }
        // Whether the account keeps its lease, asked now and then while it
        // holds pool bytes: `received` is what its connection has received
        // in all, `elapsedMs` the time since the last call, `arriving` whether
        // a frame of it is still arriving. The lease counts from the first
        // call at which the account holds pool bytes for an arriving frame,
        // does not wait itself, and others wait; it starts over whenever one
        // of these ends. When it returns false, the caller gives the grant
        // back and closes the connection.
        bool keepsLease(qint64 received, qint64 elapsedMs, bool arriving);

    private:
        friend class ReceiveBudget;
        ReceiveBudget& _budget;
        QPointer<QObject> _context;
        std::function<void()> _granted;
        // Written under the budget's mutex.
        std::atomic<bool> _freeShare{false};
        // Guarded by the budget's mutex: the pool bytes held, and the bytes
        // a waiting account is about to hold.
        qint64 _grant = 0;
        qint64 _wanted = 0;
        bool _waiting = false;
        // The lease running: since when (received bytes) and for how long.
        bool _leased = false;
        qint64 _leaseReceived = 0;
        qint64 _leaseMs = 0;
    };

    // For tests: connections made while it lives use this budget instead of
    // the process's one.
    class Override {
    public:
        explicit Override(ReceiveBudget& budget);
        ~Override();
        Override(const Override&) = delete;
        Override& operator=(const Override&) = delete;

    private:
        ReceiveBudget* _previous;
    };

private:
    // Gives free shares to waiting accounts in the order of asking, then
    // grants to the waiting accounts at the front for which the pool has room.
    void grantWaiting();
    void leaveQueue(Account& account);
    // The base, or the share while the account holds a free share.
    qint64 allowance(const Account& account) const;
    // The pool bytes the account needs to hold its wish.
    qint64 excess(const Account& account, qint64 bytes) const;
    // A waiting account's wish is granted: it leaves the queue and is told.
    void granted(Account& account);

    const qint64 _pool;
    const qint64 _share;
    const Lease _lease;
    const qint64 _base;
    mutable std::mutex _mutex;
    qint64 _free;
    int _freeShares;
    qint64 _peak = 0;
    std::deque<Account*> _queue;
};

} // namespace Stream
