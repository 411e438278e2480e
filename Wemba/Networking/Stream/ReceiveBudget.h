#pragma once

#include "Wemba/Cryptography/PeerKey.h"

#include <QPointer>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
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
// come back before anyone else, members' before strangers', in the order
// they asked.
//
// So what all connections hold is bounded whatever their number: the free
// shares, the pool, and a base for each connection (at the defaults 32 x
// 1.06 MiB + 32 MiB + 64 KiB per connection), where a share for every
// connection was unbounded in theirs. The first connections to receive large
// frames, a sync between two devices among them, hold a free share and never
// ask more of the pool than their frames beyond a share; connections beyond
// the free shares still get every frame through, by the pool.
//
// Members and strangers. A device that shares a project held here is a
// member; any other, whose only proof is its handshake, is a stranger, and
// however many keys and connections strangers use, all of them together hold
// at most a few of the free shares and a part of the pool that still fits the
// largest frame (at the defaults 4 of the 32 free shares and 16 MiB of the
// 32 MiB pool: strangers hold at most 4 x 1.06 MiB + 16 MiB + a base for each
// of their connections). The rest is the members': they take any free share,
// a member waiting for the pool is granted before every stranger waiting, and
// no stranger is granted while a member waits. So a member's frame never
// waits behind a stranger's: it waits only for grants to members, and for
// the strangers' part, which leaves room for the largest frame. Which peer is
// a member the budget asks of the member test its owner installs; without
// one every peer counts as a member for room and owes the lease as a
// stranger does: the budget is the same for all. A connection is classified
// when it is made, when it asks for more than it holds and at each of its
// checks, so a peer that becomes a member (or stops being one) moves between
// the two by its next large frame; one waiting as a stranger moves when the
// owner says that the members changed (reclassifyWaiting). The bound on memory is unchanged: the
// free shares, the pool and a base for each connection.
//
// A stranger's grant is a lease on the pool while others wait for it. A
// stranger's connection that holds pool bytes while a frame of it is still
// arriving, and while other accounts wait, must keep receiving at the lease's
// rate: counted from the moment both began, after a grace period, it must
// have received at least rate times the time beyond the grace. One that falls
// behind loses its grant and its connection is closed (its partial frame
// cannot be given back any other way); its peer may connect again and ask
// behind the others. Nobody waiting, or frames received whole and not yet
// handed on, cost no lease: a slow peer alone is never cut, and a slow
// dispatcher is not the peer's fault. Holding the pool thus costs a stranger
// bandwidth, and trickling frames cannot hold it for ever: no stranger keeps
// it longer than the grace plus its grant's bytes at the lease's rate
// (16 MiB: about 4.5 minutes at the defaults) once another waits. A member
// owes no lease: its frames keep their grant while they arrive at its link's
// pace, as long as that stays above the floor (below).
//
// Progress. Any holder of a free share or of pool bytes, member or stranger,
// whose arriving frame gets no byte at all for the lease's stall time (30 s
// at the defaults) loses what it holds, whatever frame it announced, and its
// connection is closed, as for the lease. A frame received whole, or one
// held back by the budget, makes no progress to lose.
//
// Progress is a rate, not a byte. While others wait, any holder of a free
// share or of pool bytes, member or stranger, keeps it only while its
// arriving frame comes at the floor rate at least, averaged over the floor's
// window: 1 KiB a second over 30 s at the defaults, counted from the moment
// the holder holds for an arriving frame, does not wait itself, and others
// wait, and starting over whenever one of these ends or a window is passed.
// One that falls below it although its bytes came no faster while they came
// (over the checks at which any came) trickles: it gives back and its
// connection is closed, as for the lease; a trickle of a byte every 15 s
// holds nothing for long. One that falls below it only because its link was
// quiet for a while (an outage, the transport's back-off), its bytes coming
// at the floor or faster while they came, is excused once: it keeps its room
// and the next window counts anew. A second window in a row that falls short
// gives back the room of a frame that has brought less than the base without
// a close (as a yield does, below), and closes any other's connection: a
// link quiet in every window, or bursts that make up for nothing, keep room
// others wait for for two windows at most. The floor is far below any link
// this system serves: a link of 20 KiB/s shared
// by the frames of a dozen connections (devices, projects, the downloads of
// one) still gives each of them more than the floor, and the window smooths
// the stops of a loaded sender or of the transport's flow control. It is far
// above a trickle (over 10,000 times a byte every 15 s), and it makes holding
// what others wait for cost bandwidth: every free share and the pool held by
// trickled frames cost 34 KiB/s at the defaults, a stranger's grant far more
// (the lease). With nobody waiting, nothing is cut: a slow peer alone keeps
// what it holds. A member cut for a trickle counts as a stranger for the
// probation that follows (10 minutes at the defaults): one that connects
// again at once under the same key and trickles anew holds no more than the
// strangers' part, behind every member, and owes the stranger's lease, so
// members waiting get the room its trickles held. Only a trickle puts a peer
// on probation: its bytes came below 1 KiB/s for a whole window while others
// waited, even counted over the seconds in which they came, which no honest
// link does. A member whose link went quiet (a 20 s outage of a 2 KiB/s
// link), cut after two short windows or not at all, or one that only stalls
// once, is not put on probation: it connects again as a member.
//
// Room for a frame that does not come. A holder of a free share or of pool
// bytes whose arriving frame has brought less than the base yet, and whose
// bytes came slower than the floor over the last yield time (2 s at the
// defaults) while accounts of other peers waited that it could pass, gives
// back its free share and its grant without losing anything: its connection
// keeps the frame's bytes within the base, reads on within it, and asks again
// only once the frame fills the base. A frame that was only announced (a
// header, then a trickle) thus holds the room others wait for for seconds,
// not a floor window, and asks again only after sending a base's worth; an
// honest frame that started slowly loses no byte of its pace, only its place
// in the queue until its base is full. The bound is unchanged: such a
// connection holds its base.
//
// One peer. The budget counts what each peer's connections hold together (an
// account knows its peer's key; one without a key is a peer of its own).
// While accounts of other peers wait that it could pass (for a member's
// account, other members'; for a stranger's, anyone's), a peer's account
// does not take the last free share left to its class if the peer holds a
// free share already, and is not granted pool bytes that would leave the
// peer holding more than half of what its class may hold of the pool, if
// the peer holds pool bytes on another account already: it waits, and the
// others' accounts behind it may pass it, until the peer's other holdings go
// back or nobody else waits. So no one peer's connections take every free
// share or the whole pool from under another's frame, and a peer's only
// grant is never held back by it.
// The lookup of the peer costs once per account, not per frame.
//
// Nothing can wait for ever: a connection holds pool bytes only for frames
// whose every byte it was granted, which arrive with some progress at least
// every stall time, at no less than the floor while others wait and, for
// strangers, at no less than the lease's rate while others wait, and for
// frames it has received whole, which it hands on without reading anything
// more. Within its class a connection waits at most for the grants asked
// before its own, never for one asked after it, so a large frame is not
// starved by a stream of small ones; only an account whose peer holds more
// than its part is passed, until its peer's other holdings go back. A
// stranger waits besides while members wait. The pool must hold the largest
// frame, and so must the strangers' part and the rest. Accounts may live on
// any thread.
class ReceiveBudget {
    // What one peer's accounts hold and wait for together.
    struct Peer {
        int accounts = 0;
        int freeShares = 0;
        qint64 grant = 0;
        int waitingMembers = 0;
        int waitingStrangers = 0;
    };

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

    // What a stranger's connection holding pool bytes must receive while
    // others wait, how long any holder's arriving frame may go without a
    // byte, and the floor any holder's arriving frame must keep while others
    // wait.
    struct Lease {
        // Bytes a second, beyond the grace.
        qint64 rate;
        qint64 graceMs;
        // Milliseconds without progress after which a holder loses its free
        // share or grant. Longer than a keepalive interval, shorter than the
        // silence that ends a connection anyway.
        qint64 stallMs = 30000;
        // Bytes a second that a holder's arriving frame must average over
        // each window while others wait, member or stranger.
        qint64 floorRate = 1024;
        qint64 floorWindowMs = 30000;
        // Milliseconds a member cut by the floor counts as a stranger.
        qint64 probationMs = 600000;
        // Milliseconds over which a frame that has brought less than the
        // base must keep the floor rate while others wait, or give its room
        // back.
        qint64 yieldMs = 2000;
    };
    // 512 kbit/s, after 10 s; no byte for 30 s; 1 KiB/s over 30 s; 10
    // minutes a stranger after falling below it; 1 KiB/s over 2 s for a
    // frame within its base.
    static constexpr Lease defaultLease = {64 * 1024, 10000, 30000, 1024, 30000, 600000, 2000};
    // The peers on probation that the budget remembers at most; beyond it
    // the one whose probation ends first is forgotten.
    static constexpr int probationLimit = 1024;

    // What all strangers' connections together may hold beyond their bases.
    struct Strangers {
        int freeShares;
        qint64 pool;
    };
    // An eighth of the free shares and half the pool (4 and 16 MiB at the
    // defaults: the largest frame fits).
    static constexpr Strangers strangersFor(qint64 pool, int freeShares) { return {freeShares / 8, pool / 2}; }

    // Whether the peer of that key is a member; called from any thread,
    // never under the budget's lock.
    using MemberTest = std::function<bool(const PeerKey&)>;

    ReceiveBudget(qint64 pool, qint64 share, Lease lease = defaultLease, int freeShares = defaultFreeShares,
                  qint64 base = defaultBase);
    ReceiveBudget(qint64 pool, qint64 share, Lease lease, int freeShares, qint64 base, Strangers strangers);
    ~ReceiveBudget();
    ReceiveBudget(const ReceiveBudget&) = delete;
    ReceiveBudget& operator=(const ReceiveBudget&) = delete;

    // The budget of this process's stream connections, at the defaults. For
    // the daemon tests only, "PYLVAN_TEST_RECEIVE_BUDGET_WINDOW" in the
    // environment (whole seconds, 1 to 30) shortens the floor's window; any
    // other value is ignored.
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
    const Strangers& strangers() const { return _strangers; }
    // Pool bytes granted to strangers now, and the free shares they hold.
    qint64 grantedToStrangers() const;
    int strangersFreeShares() const;

    // Installs the test that tells members from strangers (none: every peer
    // is a member, and owes the lease). It must be cheap and must not wait on locks held while
    // data is received; it may be called after it was replaced, until the
    // calls running then return.
    void setMemberTest(MemberTest test);
    // Whether the member test names the peer, and it is not on probation.
    bool isMember(const PeerKey& peer) const;
    // Accounts waiting as strangers whose peers the member test names now
    // move to the members' queue, behind the members waiting: a peer named a
    // member while its frame waited does not wait among the strangers until
    // its grant. Calls the member test, never under the budget's lock.
    void reclassifyWaiting();
    // The peer counts as a stranger for the lease's probation from now: its
    // connections are counted so from their next classification.
    void putOnProbation(const PeerKey& peer);
    bool onProbation(const PeerKey& peer) const;

    // What one connection holds. The callback runs on the context's thread,
    // from its event loop, when a grant the account waited for is given;
    // never after the account or the context has gone.
    class Account {
    public:
        // An account of the peer of that key, counted with the peer's other
        // accounts; one without a key (a null key) is a peer of its own.
        Account(ReceiveBudget& budget, QObject* context, std::function<void()> granted,
                const PeerKey& peer = PeerKey());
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
        // and its grant go back, and it stops waiting; the lease, the stall
        // time, the floor's window and the yield time count anew when it
        // holds again. Returns the base.
        qint64 giveBack();
        // The base or the share, plus the grant.
        qint64 limit() const;
        // Whether it holds a free share; without the budget's lock, for the
        // owner between its claims (only a claim that waits may get one).
        bool holdsFreeShare() const { return _freeShare.load(std::memory_order_relaxed); }
        bool isWaiting() const;
        // Counts the account as a member's or a stranger's from now (a new
        // account is a member's): what it holds and its place in the queue
        // move to the other class, and a stranger's claims beyond the
        // strangers' part wait. Cheap when nothing changes.
        void setMember(bool member);
        bool isMember() const { return _member.load(std::memory_order_relaxed); }
        ReceiveBudget& budget() const { return _budget; }
        // Whether the account keeps its lease, asked now and then while it
        // holds pool bytes: `received` is what its connection has received
        // in all, `elapsedMs` the time since the last call, `arriving` whether
        // a frame of it is still arriving. The lease counts from the first
        // call at which the account holds pool bytes for an arriving frame,
        // does not wait itself, and others wait; it starts over whenever one
        // of these ends. When it returns false, the caller gives the grant
        // back and closes the connection. A member's account always keeps it
        // while a member test is installed.
        bool keepsLease(qint64 received, qint64 elapsedMs, bool arriving);
        // Whether the account has held a free share or pool bytes for an
        // arriving frame, without waiting itself, while its connection
        // received nothing for the lease's stall time, with the same
        // arguments as keepsLease and asked as often. When it returns true,
        // the caller gives back and closes the connection.
        bool stalls(qint64 received, qint64 elapsedMs, bool arriving);
        // Whether the account keeps its free share or pool bytes for an
        // arriving frame, without waiting itself, while others wait: its
        // connection must receive the floor rate over each floor's window,
        // with the same arguments as keepsLease and asked as often. The
        // window counts from the first call at which all of these hold,
        // starts over when one ends, and anew after each window kept or
        // excused. A window that falls short is a trickle when the bytes
        // came slower than the floor even over the calls at which any came
        // (Floor::Trickles); otherwise its link was quiet for a while, and
        // the window is excused (Floor::Excused) unless the one before it was
        // excused too (Floor::Quiet). On Trickles or Quiet the caller gives
        // back and closes the connection (or, on Quiet, gives back its room
        // without a close when its frame holds less than the base); only a
        // trickle puts a member on probation.
        enum class Floor { Kept, Excused, Quiet, Trickles };
        Floor checkFloor(qint64 received, qint64 elapsedMs, bool arriving);
        // Whether the account should give back its room for a frame that
        // does not come: it holds a free share or pool bytes for an arriving
        // frame while its connection holds `held` bytes, less than the
        // base, does not wait itself, accounts of other peers wait that it
        // could pass, and its connection received less than the floor rate
        // over the lease's yield time; the other arguments as for
        // keepsLease, asked as often. The time counts from the first call at
        // which all of these hold and starts over when one ends or a yield
        // time is kept. When it returns true, the caller gives back and asks
        // again only once the frame fills the base.
        bool yields(qint64 received, qint64 held, qint64 elapsedMs, bool arriving);

    private:
        friend class ReceiveBudget;
        ReceiveBudget& _budget;
        QPointer<QObject> _context;
        std::function<void()> _granted;
        // Written under the budget's mutex.
        std::atomic<bool> _freeShare{false};
        std::atomic<bool> _member{true};
        // Guarded by the budget's mutex: the pool bytes held, and the bytes
        // a waiting account is about to hold.
        qint64 _grant = 0;
        qint64 _wanted = 0;
        bool _waiting = false;
        // The lease running: since when (received bytes) and for how long.
        bool _leased = false;
        qint64 _leaseReceived = 0;
        qint64 _leaseMs = 0;
        // Watching for progress: the bytes received when it was last seen,
        // and the time since.
        bool _watched = false;
        qint64 _progressReceived = 0;
        qint64 _stalledMs = 0;
        // The floor's window running: since when (received bytes) and for
        // how long; the bytes received at the last call, the time of the
        // calls at which bytes came, and whether the window before was
        // excused.
        bool _paced = false;
        qint64 _paceReceived = 0;
        qint64 _paceMs = 0;
        qint64 _paceLastReceived = 0;
        qint64 _paceActiveMs = 0;
        bool _paceExcused = false;
        // The yield time running: since when (received bytes) and for how
        // long.
        bool _yieldTimed = false;
        qint64 _yieldReceived = 0;
        qint64 _yieldMs = 0;
        // What the account's peer holds, in the budget's table or, without a
        // key, in _ownPeer. Guarded by the budget's mutex.
        Peer _ownPeer;
        Peer* _peer = &_ownPeer;
        PeerKey _peerKey;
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
    // Gives free shares to the accounts waiting in the queue, in order, while
    // any are free (and, for strangers, within their part).
    void shareOut(std::deque<Account*>& queue, bool members);
    std::deque<Account*>& queueOf(const Account& account);
    // Whether `more` pool bytes fit the account now: the pool, and for a
    // stranger the strangers' part.
    bool fits(const Account& account, qint64 more) const;
    // The account's grant changes by `delta`.
    void changeGrant(Account& account, qint64 delta);
    void leaveQueue(Account& account);
    // The base, or the share while the account holds a free share.
    qint64 allowance(const Account& account) const;
    // The pool bytes the account needs to hold its wish.
    qint64 excess(const Account& account, qint64 bytes) const;
    // A waiting account's wish is granted: it leaves the queue and is told.
    void granted(Account& account);
    // The account joins or leaves its class's queue, counted for its peer.
    void countWaiting(const Account& account, int delta);
    // Whether accounts of other peers than the account's wait that it could
    // pass: other members for a member, anyone else for a stranger.
    bool othersOfOtherPeersWait(const Account& account) const;
    // Whether the account may not take the last free share left to its
    // class: its peer holds one already and others wait.
    bool crowdsFreeShares(const Account& account) const;
    // Whether `more` pool bytes would leave the account's peer holding more
    // than half its class's pool while it holds pool bytes on another
    // account already and others wait.
    bool crowdsPool(const Account& account, qint64 more) const;
    // Counts the account as a member's or a stranger's from now, under the
    // lock, as Account::setMember says.
    void changeClass(Account& account, bool member);
    // The free share is taken or given back, counted for the class and the
    // peer.
    void takeFreeShare(Account& account);
    void returnFreeShare(Account& account);

    const qint64 _pool;
    const qint64 _share;
    const Lease _lease;
    const qint64 _base;
    const Strangers _strangers;
    mutable std::mutex _mutex;
    qint64 _free;
    int _freeShares;
    qint64 _peak = 0;
    // What strangers hold of the pool and the free shares.
    qint64 _strangersGrant = 0;
    int _strangersShares = 0;
    // Members are granted before strangers: a stranger waits while any
    // member does.
    std::deque<Account*> _members;
    std::deque<Account*> _strangerQueue;
    // A member test is installed: members owe no lease.
    bool _classifying = false;
    // The peers of accounts with a key; entries live while accounts do.
    std::map<PeerKey, Peer> _peers;
    mutable std::mutex _testMutex;
    std::shared_ptr<const MemberTest> _memberTest;
    // Guarded by _testMutex: when each peer's probation ends.
    std::map<PeerKey, std::chrono::steady_clock::time_point> _probation;
};

} // namespace Stream
