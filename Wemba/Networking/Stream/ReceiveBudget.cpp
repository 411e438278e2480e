/*
 * Shares out a bounded amount of receive memory among connections, each represented by an Account.
 * An account claims a total, which is covered by the base, then a free share, then pool bytes;
 * failing that it queues until a later change lets grantWaiting() serve it and post its callback.
 * The repeated checks (lease, stall, floor, yield) only return a verdict, and acting on it through
 * giveBack() is the caller's part. One mutex guards balances and queues, a second the member test
 * and probation, and the two are never held together.
 */
#include "Wemba/Networking/Stream/ReceiveBudget.h"

#include <QMetaObject>
#include <QtGlobal>
#include <QObject>

#include <algorithm>
#include <atomic>
#include <vector>

namespace Stream {

namespace {

// Null selects the process's own budget. The pointer owns nothing, so an overriding budget must
// outlive its Override and the accounts made on it.
std::atomic<ReceiveBudget*> overridingBudget{nullptr};

// The defaults, with the floor's window shortened for the daemon tests.
ReceiveBudget::Lease leaseOfTheProcess()
{
    ReceiveBudget::Lease lease = ReceiveBudget::defaultLease;
    bool ok = false;
    const qint64 seconds = qEnvironmentVariable("PYLVAN_TEST_RECEIVE_BUDGET_WINDOW").toLongLong(&ok);
    if (ok && seconds >= 1 && seconds * 1000 <= lease.floorWindowMs)
        lease.floorWindowMs = seconds * 1000;
    return lease;
}

} // namespace

ReceiveBudget::ReceiveBudget(qint64 pool, qint64 share, Lease lease, int freeShares, qint64 base)
    : ReceiveBudget(pool, share, lease, freeShares, base, strangersFor(pool, freeShares))
{
}

// The base is capped at the share, so that gaining a free share never lowers what an account may
// hold. The strangers' part is clamped because it is carved out of the same totals, not added to
// them.
ReceiveBudget::ReceiveBudget(qint64 pool, qint64 share, Lease lease, int freeShares, qint64 base, Strangers strangers)
    : _pool(pool)
    , _share(share)
    , _lease(lease)
    , _base(std::min(base, share))
    , _strangers({std::clamp(strangers.freeShares, 0, freeShares), std::clamp<qint64>(strangers.pool, 0, pool)})
    , _free(pool)
    , _freeShares(freeShares)
{
}

ReceiveBudget::~ReceiveBudget() = default;

ReceiveBudget& ReceiveBudget::global()
{
    if (ReceiveBudget* budget = overridingBudget.load(std::memory_order_acquire))
        return *budget;
    // Never destroyed: connections may outlive static destruction's start.
    static ReceiveBudget* const budget = new ReceiveBudget(defaultPool, defaultShare, leaseOfTheProcess());
    return *budget;
}

qint64 ReceiveBudget::granted() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _pool - _free;
}

qint64 ReceiveBudget::peakGranted() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _peak;
}

int ReceiveBudget::freeShares() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _freeShares;
}

int ReceiveBudget::waiting() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return int(_members.size() + _strangerQueue.size());
}

qint64 ReceiveBudget::grantedToStrangers() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _strangersGrant;
}

int ReceiveBudget::strangersFreeShares() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _strangersShares;
}

// After the swap the old test sits in `installed`, which is declared before the lock guard and so
// is released after the unlock: a functor's destructor does not run under the mutex.
void ReceiveBudget::setMemberTest(MemberTest test)
{
    std::shared_ptr<const MemberTest> installed = test ? std::make_shared<const MemberTest>(std::move(test)) : nullptr;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _classifying = bool(installed);
    }
    std::lock_guard<std::mutex> lock(_testMutex);
    _memberTest.swap(installed);
}

// The shared pointer is copied so that the test runs unlocked and survives a concurrent
// setMemberTest(). The inner scope must end first, because onProbation() locks the same
// non-recursive mutex.
bool ReceiveBudget::isMember(const PeerKey& peer) const
{
    std::shared_ptr<const MemberTest> test;
    {
        std::lock_guard<std::mutex> lock(_testMutex);
        test = _memberTest;
    }
    return (!test || (*test)(peer)) && !onProbation(peer);
}

void ReceiveBudget::putOnProbation(const PeerKey& peer)
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(_testMutex);
    if (_probation.size() >= std::size_t(probationLimit) && _probation.count(peer) == 0) {
        // Bounded: the ended ones go, else the one that ends first.
        for (auto entry = _probation.begin(); entry != _probation.end();)
            entry = entry->second <= now ? _probation.erase(entry) : std::next(entry);
        if (_probation.size() >= std::size_t(probationLimit))
            _probation.erase(std::min_element(_probation.begin(), _probation.end(),
                                              [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    _probation[peer] = now + std::chrono::milliseconds(_lease.probationMs);
}

bool ReceiveBudget::onProbation(const PeerKey& peer) const
{
    std::lock_guard<std::mutex> lock(_testMutex);
    if (_probation.empty())
        return false;
    const auto entry = _probation.find(peer);
    return entry != _probation.end() && entry->second > std::chrono::steady_clock::now();
}

// The queue follows the class flag, so a waiting account has to be taken out before the flag
// changes and put back after. Relaxed reads suffice, as the flag is written only under the mutex
// the callers hold.
std::deque<ReceiveBudget::Account*>& ReceiveBudget::queueOf(const Account& account)
{
    return account._member.load(std::memory_order_relaxed) ? _members : _strangerQueue;
}

void ReceiveBudget::countWaiting(const Account& account, int delta)
{
    if (account._member.load(std::memory_order_relaxed))
        account._peer->waitingMembers += delta;
    else
        account._peer->waitingStrangers += delta;
}

// Queue lengths include the peer's own waiting accounts. With 3 members waiting, 2 of them this
// peer's, 3 > 2 shows that somebody else waits.
bool ReceiveBudget::othersOfOtherPeersWait(const Account& account) const
{
    const Peer& peer = *account._peer;
    // Strangers never pass a waiting member: only members' waiting counts.
    if (account._member.load(std::memory_order_relaxed))
        return int(_members.size()) > peer.waitingMembers;
    return int(_members.size() + _strangerQueue.size()) > peer.waitingMembers + peer.waitingStrangers;
}

bool ReceiveBudget::crowdsFreeShares(const Account& account) const
{
    if (account._peer->freeShares == 0)
        return false;
    const int left = account._member.load(std::memory_order_relaxed)
                         ? _freeShares
                         : std::min(_freeShares, _strangers.freeShares - _strangersShares);
    return left <= 1 && othersOfOtherPeersWait(account);
}

bool ReceiveBudget::crowdsPool(const Account& account, qint64 more) const
{
    const Peer& peer = *account._peer;
    // A peer's only grant is never held back for being its peer's.
    if (more <= 0 || peer.grant - account._grant <= 0)
        return false;
    const qint64 part = account._member.load(std::memory_order_relaxed) ? _pool : _strangers.pool;
    // peer.grant already includes this account's own grant. In a 32 MiB pool, a member's peer
    // holding 10 MiB on another connection and asking for 7 here would reach 17, above half, and
    // is held back if others wait.
    return peer.grant + more > part / 2 && othersOfOtherPeersWait(account);
}

void ReceiveBudget::takeFreeShare(Account& account)
{
    account._freeShare.store(true, std::memory_order_relaxed);
    --_freeShares;
    if (!account._member.load(std::memory_order_relaxed))
        ++_strangersShares;
    ++account._peer->freeShares;
}

void ReceiveBudget::returnFreeShare(Account& account)
{
    if (!account._freeShare.exchange(false, std::memory_order_relaxed))
        return;
    ++_freeShares;
    if (!account._member.load(std::memory_order_relaxed))
        --_strangersShares;
    --account._peer->freeShares;
}

// The queues hold bare pointers, so an account must leave before it dies. The erase relies on
// _waiting and queue membership changing together under the mutex; a missing entry would pass
// end() to erase().
void ReceiveBudget::leaveQueue(Account& account)
{
    if (!account._waiting)
        return;
    countWaiting(account, -1);
    account._waiting = false;
    account._wanted = 0;
    std::deque<Account*>& queue = queueOf(account);
    queue.erase(std::find(queue.begin(), queue.end(), &account));
}

qint64 ReceiveBudget::allowance(const Account& account) const
{
    return account._freeShare.load(std::memory_order_relaxed) ? _share : _base;
}

// At the defaults a claim of 1024 KiB needs 960 KiB of the pool on the 64 KiB base, but nothing
// with a free share of 1088 KiB.
qint64 ReceiveBudget::excess(const Account& account, qint64 bytes) const
{
    return std::max<qint64>(0, bytes - allowance(account));
}

bool ReceiveBudget::fits(const Account& account, qint64 more) const
{
    if (more > _free)
        return false;
    return account._member.load(std::memory_order_relaxed) || _strangersGrant + more <= _strangers.pool;
}

// Each change of a grant passes through here, so that the account, its peer, the free pool and the
// strangers' total stay in step. Callers that raise a grant check fits() first; a negative delta
// returns bytes.
void ReceiveBudget::changeGrant(Account& account, qint64 delta)
{
    account._grant += delta;
    account._peer->grant += delta;
    _free -= delta;
    if (!account._member.load(std::memory_order_relaxed))
        _strangersGrant += delta;
    _peak = std::max(_peak, _pool - _free);
}

// The mutex is held here, so the callback is queued instead of run: it may call claim(), which
// locks the same mutex. Erasing the queue entry is left to the caller, which holds the iterator.
void ReceiveBudget::granted(Account& account)
{
    account._wanted = 0;
    countWaiting(account, -1);
    account._waiting = false;
    // The context cannot go while the mutex is held: its account's
    // destructor takes the mutex first.
    if (QObject* context = account._context.data())
        QMetaObject::invokeMethod(context, account._granted, Qt::QueuedConnection);
}

void ReceiveBudget::shareOut(std::deque<Account*>& queue, bool members)
{
    // A free share is no pool bytes: giving it to a waiting account further
    // back delays no grant asked before. One that needs no more then goes.
    for (auto waiting = queue.begin(); waiting != queue.end();) {
        Account& account = **waiting;
        if (_freeShares == 0 || (!members && _strangersShares >= _strangers.freeShares))
            return;
        // The last one free goes to a peer that holds none, if one waits.
        if (account._freeShare.load(std::memory_order_relaxed) || crowdsFreeShares(account)) {
            ++waiting;
            continue;
        }
        takeFreeShare(account);
        // The share lowers what the pool must supply. An account wanting 2048 KiB with 1024
        // already granted now needs 2048 - 1088 = 960, so it is served at once and 64 KiB go back.
        // One that needs more keeps both the share and its place.
        const qint64 needed = excess(account, account._wanted);
        if (needed > account._grant) {
            ++waiting;
            continue;
        }
        changeGrant(account, needed - account._grant);
        granted(account);
        waiting = queue.erase(waiting);
    }
}

// Must run under the mutex after anything that frees room or changes a queue. Free shares go out
// first because they lower what waiting accounts need from the pool.
void ReceiveBudget::grantWaiting()
{
    shareOut(_members, true);
    shareOut(_strangerQueue, false);
    // Members first, in the order they asked; strangers only once no member
    // waits, so that none takes the room a member waits for. An account
    // whose peer would hold more than its part is passed; once a grant
    // behind it leaves nobody else waiting, it is looked at again.
    for (;;) {
        bool passed = false;
        bool grantedAfterPassing = false;
        bool blocked = false;
        for (std::deque<Account*>* queue : {&_members, &_strangerQueue}) {
            if (blocked || (queue == &_strangerQueue && !_members.empty()))
                break;
            for (auto waiting = queue->begin(); waiting != queue->end();) {
                Account& account = **waiting;
                const qint64 more = excess(account, account._wanted) - account._grant;
                if (crowdsPool(account, more)) {
                    passed = true;
                    ++waiting;
                    continue;
                }
                // The first account that does not fit stops everything behind it, smaller wishes
                // included; letting those through could starve a large frame.
                if (!fits(account, more)) {
                    blocked = true;
                    break;
                }
                changeGrant(account, more);
                waiting = queue->erase(waiting);
                granted(account);
                grantedAfterPassing = grantedAfterPassing || passed;
            }
        }
        if (!grantedAfterPassing)
            return;
    }
}

ReceiveBudget::Account::Account(ReceiveBudget& budget, QObject* context, std::function<void()> granted,
                                const PeerKey& peer)
    : _budget(budget), _context(context), _granted(std::move(granted)), _peerKey(peer)
{
    // Without a key, _peer keeps pointing at the account's own counters. With one, the pointer
    // into the table stays valid while other peers come and go, because std::map does not move its
    // nodes.
    if (_peerKey.isNull())
        return;
    std::lock_guard<std::mutex> lock(_budget._mutex);
    _peer = &_budget._peers[_peerKey];
    ++_peer->accounts;
}

ReceiveBudget::Account::~Account()
{
    // This takes the account out of its queue and brings the peer's totals down while the table
    // entry still exists; only then may the last account erase the entry.
    giveBack();
    if (_peerKey.isNull())
        return;
    std::lock_guard<std::mutex> lock(_budget._mutex);
    if (--_peer->accounts == 0)
        _budget._peers.erase(_peerKey);
}

// `bytes` is the total about to be held, not an addition. At the defaults and with a free share,
// 3072 KiB needs 3072 - 1088 = 1984 KiB of the pool. If that fits and nobody is ahead, 3072 KiB is
// returned; otherwise the account queues, since a part is never granted.
qint64 ReceiveBudget::Account::claim(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(_budget._mutex);
    const bool member = _member.load(std::memory_order_relaxed);
    if (bytes > _budget._base && !_freeShare.load(std::memory_order_relaxed) && _budget._freeShares > 0
        && (member || _budget._strangersShares < _budget._strangers.freeShares) && !_budget.crowdsFreeShares(*this)) {
        // While one is free, no waiting account of this class lacks one: they
        // get them first.
        _budget.takeFreeShare(*this);
    }
    const qint64 excess = _budget.excess(*this, bytes);
    // A member passes waiting strangers; a stranger waits behind anyone.
    const bool queueAhead = !_budget._members.empty() || (!member && !_budget._strangerQueue.empty());
    if (excess <= _grant) {
        // Leaving the queue can unblock accounts behind this one even when no byte goes back, so
        // they are looked at then too. No callback follows for this claim: the return value tells
        // the caller.
        const bool wasWaiting = _waiting;
        _budget.leaveQueue(*this);
        if (excess < _grant || wasWaiting) {
            _budget.changeGrant(*this, excess - _grant);
            _budget.grantWaiting();
        }
    } else if (!_waiting && !queueAhead && _budget.fits(*this, excess - _grant)) {
        // Nobody waits that it could pass: no peer's part to keep.
        _budget.changeGrant(*this, excess - _grant);
    } else {
        _wanted = bytes;
        if (!_waiting) {
            _waiting = true;
            _budget.countWaiting(*this, 1);
            _budget.queueOf(*this).push_back(this);
        }
        // A smaller wish at the front may fit now.
        _budget.grantWaiting();
    }
    // grantWaiting() may just have served this very account; the new limit is then returned here
    // and the queued callback still arrives.
    return _budget.allowance(*this) + _grant;
}

qint64 ReceiveBudget::Account::giveBack()
{
    std::lock_guard<std::mutex> lock(_budget._mutex);
    _budget.leaveQueue(*this);
    _budget.changeGrant(*this, -_grant);
    _budget.returnFreeShare(*this);
    // Others are served only after this account has left the queue and dropped its holdings, or
    // its old wish could be granted again.
    _budget.grantWaiting();
    // Holding nothing, it owes nothing: what it holds next counts anew.
    _leased = false;
    _watched = false;
    _paced = false;
    _paceExcused = false;
    _yieldTimed = false;
    return _budget._base;
}

qint64 ReceiveBudget::Account::limit() const
{
    std::lock_guard<std::mutex> lock(_budget._mutex);
    return _budget.allowance(*this) + _grant;
}

void ReceiveBudget::changeClass(Account& account, bool member)
{
    if (account._member.load(std::memory_order_relaxed) == member)
        return;
    // Becoming a member takes the holdings off the strangers' totals, becoming a stranger adds
    // them. That can lift the totals above the strangers' part, and strangers then get nothing
    // more until they sink again.
    const int sign = member ? -1 : 1;
    _strangersGrant += sign * account._grant;
    if (account._freeShare.load(std::memory_order_relaxed))
        _strangersShares += sign;
    if (account._waiting) {
        // It is removed and uncounted under the old class, then queued at the back of the new one.
        // Flipping the flag first would search the wrong queue.
        std::deque<Account*>& from = queueOf(account);
        from.erase(std::find(from.begin(), from.end(), &account));
        countWaiting(account, -1);
    }
    account._member.store(member, std::memory_order_relaxed);
    if (account._waiting) {
        queueOf(account).push_back(&account);
        countWaiting(account, 1);
    }
    account._leased = false;
}

void ReceiveBudget::reclassifyWaiting()
{
    std::vector<PeerKey> waiting;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_classifying)
            return;
        for (const Account* account : _strangerQueue) {
            if (!account->_peerKey.isNull())
                waiting.push_back(account->_peerKey);
        }
    }
    // Sorting and removing duplicates means one test call per peer, however many of its
    // connections wait, and leaves `members` in the order binary_search needs.
    std::sort(waiting.begin(), waiting.end());
    waiting.erase(std::unique(waiting.begin(), waiting.end()), waiting.end());
    std::vector<PeerKey> members;
    for (const PeerKey& peer : waiting) {
        if (isMember(peer))
            members.push_back(peer);
    }
    if (members.empty())
        return;
    std::lock_guard<std::mutex> lock(_mutex);
    // The queue may have changed meanwhile: only accounts still waiting as
    // strangers move.
    std::vector<Account*> moving;
    // Collected first, because changeClass() erases from the deque being walked. Accounts without
    // a key cannot match, as null keys were left out above.
    for (Account* account : _strangerQueue) {
        if (std::binary_search(members.begin(), members.end(), account->_peerKey))
            moving.push_back(account);
    }
    for (Account* account : moving)
        changeClass(*account, true);
    if (!moving.empty())
        grantWaiting();
}

void ReceiveBudget::Account::setMember(bool member)
{
    // Only the budget's lock writes it: unchanged, nothing to do.
    if (_member.load(std::memory_order_relaxed) == member)
        return;
    std::lock_guard<std::mutex> lock(_budget._mutex);
    _budget.changeClass(*this, member);
    _budget.grantWaiting();
}

bool ReceiveBudget::Account::keepsLease(qint64 received, qint64 elapsedMs, bool arriving)
{
    std::lock_guard<std::mutex> lock(_budget._mutex);
    // Not waiting itself, the account is in no queue: any there are others.
    const bool othersWait = !_budget._members.empty() || !_budget._strangerQueue.empty();
    // Without an installed test the flag alone exempts nobody, since new accounts start as
    // members.
    const bool member = _member.load(std::memory_order_relaxed) && _budget._classifying;
    if (member || _grant == 0 || _waiting || !arriving || !othersWait) {
        _leased = false;
        return true;
    }
    if (!_leased) {
        _leased = true;
        _leaseReceived = received;
        _leaseMs = 0;
        return true;
    }
    _leaseMs += std::max<qint64>(0, elapsedMs);
    // At the defaults, 12500 ms into the lease is 2500 beyond the grace, so 2 * 65536 + 500 *
    // 65536 / 1000 = 163840 bytes are owed. Bytes received during the grace count towards them.
    const qint64 beyondGrace = _leaseMs - _budget._lease.graceMs;
    if (beyondGrace <= 0)
        return true;
    // In whole bytes, without overflow for any lease of this process's life.
    const qint64 owed = beyondGrace / 1000 * _budget._lease.rate + beyondGrace % 1000 * _budget._lease.rate / 1000;
    return received - _leaseReceived >= owed;
}

bool ReceiveBudget::Account::stalls(qint64 received, qint64 elapsedMs, bool arriving)
{
    std::lock_guard<std::mutex> lock(_budget._mutex);
    const bool holds = _grant > 0 || _freeShare.load(std::memory_order_relaxed);
    if (!holds || _waiting || !arriving) {
        _watched = false;
        return false;
    }
    // Any new byte sets the clock to zero at this call, so the time leading up to it is not
    // counted. Unlike the other checks, this one runs even when nobody waits.
    if (!_watched || received != _progressReceived) {
        _watched = true;
        _progressReceived = received;
        _stalledMs = 0;
        return false;
    }
    _stalledMs += std::max<qint64>(0, elapsedMs);
    return _stalledMs >= _budget._lease.stallMs;
}

ReceiveBudget::Account::Floor ReceiveBudget::Account::checkFloor(qint64 received, qint64 elapsedMs, bool arriving)
{
    std::lock_guard<std::mutex> lock(_budget._mutex);
    const bool holds = _grant > 0 || _freeShare.load(std::memory_order_relaxed);
    // Not waiting itself, the account is in no queue: any there are others.
    const bool othersWait = !_budget._members.empty() || !_budget._strangerQueue.empty();
    if (!holds || _waiting || !arriving || !othersWait) {
        _paced = false;
        _paceExcused = false;
        return Floor::Kept;
    }
    const auto startWindow = [this, received] {
        _paceReceived = received;
        _paceLastReceived = received;
        _paceMs = 0;
        _paceActiveMs = 0;
    };
    if (!_paced) {
        _paced = true;
        _paceExcused = false;
        startWindow();
        return Floor::Kept;
    }
    elapsedMs = std::max<qint64>(0, elapsedMs);
    _paceMs += elapsedMs;
    // An interval in which any byte came counts whole as active, so telling slow bytes from
    // silence depends on how often the caller asks.
    if (received != _paceLastReceived)
        _paceActiveMs += elapsedMs;
    _paceLastReceived = received;
    const Lease& lease = _budget._lease;
    if (_paceMs < lease.floorWindowMs)
        return Floor::Kept;
    // In whole bytes, without overflow for any window of this process's life.
    const auto owedOver = [&lease](qint64 ms) {
        return ms / 1000 * lease.floorRate + ms % 1000 * lease.floorRate / 1000;
    };
    // At 1024 bytes a second, 30 s owe 30720. Getting 20000 spread over all 30 s is a trickle; the
    // same 20000 within 10 active seconds beats 10240 and is excused once. With no byte at all 0 <
    // 0 is false, so silence is Excused, then Quiet.
    const qint64 got = received - _paceReceived;
    if (got >= owedOver(_paceMs)) {
        // The window is kept: the next one counts from here.
        _paceExcused = false;
        startWindow();
        return Floor::Kept;
    }
    // Slower than the floor even while bytes came: the peer sends less than
    // its link carries.
    if (got < owedOver(_paceActiveMs))
        return Floor::Trickles;
    // The link was quiet for part of the window: once, not twice in a row.
    if (_paceExcused)
        return Floor::Quiet;
    _paceExcused = true;
    startWindow();
    return Floor::Excused;
}

bool ReceiveBudget::Account::yields(qint64 received, qint64 held, qint64 elapsedMs, bool arriving)
{
    std::lock_guard<std::mutex> lock(_budget._mutex);
    const bool holds = _grant > 0 || _freeShare.load(std::memory_order_relaxed);
    // An account already holding a base's worth could not fall back to the base and read on, so it
    // is left to the other checks.
    if (!holds || _waiting || !arriving || held >= _budget._base || !_budget.othersOfOtherPeersWait(*this)) {
        _yieldTimed = false;
        return false;
    }
    if (!_yieldTimed) {
        _yieldTimed = true;
        _yieldReceived = received;
        _yieldMs = 0;
        return false;
    }
    _yieldMs += std::max<qint64>(0, elapsedMs);
    const Lease& lease = _budget._lease;
    if (_yieldMs < lease.yieldMs)
        return false;
    // 2000 ms at 1024 bytes a second owe 2048 bytes; a late call owes for the whole time elapsed.
    const qint64 owed = _yieldMs / 1000 * lease.floorRate + _yieldMs % 1000 * lease.floorRate / 1000;
    if (received - _yieldReceived < owed)
        return true;
    _yieldReceived = received;
    _yieldMs = 0;
    return false;
}

bool ReceiveBudget::Account::isWaiting() const
{
    std::lock_guard<std::mutex> lock(_budget._mutex);
    return _waiting;
}

ReceiveBudget::Override::Override(ReceiveBudget& budget)
    : _previous(overridingBudget.exchange(&budget, std::memory_order_acq_rel))
{
}

// Overrides nest only if they are destroyed in reverse order, as each puts back the pointer it
// found.
ReceiveBudget::Override::~Override()
{
    overridingBudget.store(_previous, std::memory_order_release);
}

} // namespace Stream
