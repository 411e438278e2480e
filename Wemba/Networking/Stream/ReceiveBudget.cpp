#include "Wemba/Networking/Stream/ReceiveBudget.h"

#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <atomic>

namespace Stream {

namespace {

std::atomic<ReceiveBudget*> overridingBudget{nullptr};

} // namespace

ReceiveBudget::ReceiveBudget(qint64 pool, qint64 share, Lease lease, int freeShares, qint64 base)
    : _pool(pool), _share(share), _lease(lease), _base(std::min(base, share)), _free(pool), _freeShares(freeShares)
{
}

ReceiveBudget::~ReceiveBudget() = default;

ReceiveBudget& ReceiveBudget::global()
{
    if (ReceiveBudget* budget = overridingBudget.load(std::memory_order_acquire))
        return *budget;
    // Never destroyed: connections may outlive static destruction's start.
    static ReceiveBudget* const budget = new ReceiveBudget(defaultPool, defaultShare);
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
    return int(_queue.size());
}

void ReceiveBudget::leaveQueue(Account& account)
{
    if (!account._waiting)
        return;
    account._waiting = false;
    account._wanted = 0;
    _queue.erase(std::find(_queue.begin(), _queue.end(), &account));
}

qint64 ReceiveBudget::allowance(const Account& account) const
{
    return account._freeShare.load(std::memory_order_relaxed) ? _share : _base;
}

qint64 ReceiveBudget::excess(const Account& account, qint64 bytes) const
{
    return std::max<qint64>(0, bytes - allowance(account));
}

void ReceiveBudget::granted(Account& account)
{
    account._wanted = 0;
    account._waiting = false;
    // The context cannot go while the mutex is held: its account's
    // destructor takes the mutex first.
    if (QObject* context = account._context.data())
        QMetaObject::invokeMethod(context, account._granted, Qt::QueuedConnection);
}

void ReceiveBudget::grantWaiting()
{
    // A free share is no pool bytes: giving it to a waiting account further
    // back delays no grant asked before. One that needs no more then goes.
    for (auto waiting = _queue.begin(); waiting != _queue.end();) {
        Account& account = **waiting;
        if (_freeShares == 0)
            break;
        if (account._freeShare.load(std::memory_order_relaxed)) {
            ++waiting;
            continue;
        }
        account._freeShare.store(true, std::memory_order_relaxed);
        --_freeShares;
        const qint64 needed = excess(account, account._wanted);
        if (needed > account._grant) {
            ++waiting;
            continue;
        }
        _free += account._grant - needed;
        account._grant = needed;
        granted(account);
        waiting = _queue.erase(waiting);
    }
    while (!_queue.empty()) {
        Account& front = *_queue.front();
        const qint64 more = excess(front, front._wanted) - front._grant;
        if (more > _free)
            return;
        _free -= more;
        _peak = std::max(_peak, _pool - _free);
        front._grant += more;
        _queue.pop_front();
        granted(front);
    }
}

ReceiveBudget::Account::Account(ReceiveBudget& budget, QObject* context, std::function<void()> granted)
    : _budget(budget), _context(context), _granted(std::move(granted))
{
}

ReceiveBudget::Account::~Account()
{
    giveBack();
}

qint64 ReceiveBudget::Account::claim(qint64 bytes)
{
    std::lock_guard<std::mutex> lock(_budget._mutex);
    if (bytes > _budget._base && !_freeShare.load(std::memory_order_relaxed) && _budget._freeShares > 0) {
        // While one is free, no waiting account lacks one: they get them first.
        _freeShare.store(true, std::memory_order_relaxed);
        --_budget._freeShares;
    }
    const qint64 excess = _budget.excess(*this, bytes);
    if (excess <= _grant) {
        const bool wasWaiting = _waiting;
        _budget.leaveQueue(*this);
        if (excess < _grant || wasWaiting) {
            _budget._free += _grant - excess;
            _grant = excess;
            _budget.grantWaiting();
        }
    } else if (!_waiting && _budget._queue.empty() && excess - _grant <= _budget._free) {
        _budget._free -= excess - _grant;
        _budget._peak = std::max(_budget._peak, _budget._pool - _budget._free);
        _grant = excess;
    } else {
        _wanted = bytes;
        if (!_waiting) {
            _waiting = true;
            _budget._queue.push_back(this);
        }
        // A smaller wish at the front may fit now.
        _budget.grantWaiting();
    }
    return _budget.allowance(*this) + _grant;
}

qint64 ReceiveBudget::Account::giveBack()
{
    std::lock_guard<std::mutex> lock(_budget._mutex);
    _budget.leaveQueue(*this);
    _budget._free += _grant;
    _grant = 0;
    if (_freeShare.exchange(false, std::memory_order_relaxed))
        ++_budget._freeShares;
    _budget.grantWaiting();
    return _budget._base;
}

qint64 ReceiveBudget::Account::limit() const
{
    std::lock_guard<std::mutex> lock(_budget._mutex);
    return _budget.allowance(*this) + _grant;
}

bool ReceiveBudget::Account::keepsLease(qint64 received, qint64 elapsedMs, bool arriving)
{
    std::lock_guard<std::mutex> lock(_budget._mutex);
    // Not waiting itself, the account is not in the queue: any there are others.
    if (_grant == 0 || _waiting || !arriving || _budget._queue.empty()) {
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
    const qint64 beyondGrace = _leaseMs - _budget._lease.graceMs;
    if (beyondGrace <= 0)
        return true;
    // In whole bytes, without overflow for any lease of this process's life.
    const qint64 owed = beyondGrace / 1000 * _budget._lease.rate + beyondGrace % 1000 * _budget._lease.rate / 1000;
    return received - _leaseReceived >= owed;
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

ReceiveBudget::Override::~Override()
{
    overridingBudget.store(_previous, std::memory_order_release);
}

} // namespace Stream
