#include "ApplicationMutex.h"

#include "Wemba/Util/Utilities.h"

#include <QCryptographicHash>

namespace {
QString hashedKey(const QString& keyTemplate, const QString& name)
{
    return toBase64Url(QCryptographicHash::hash(keyTemplate.arg(name).toUtf8(), QCryptographicHash::Keccak_256));
}

// Holds the semaphore for one scope.
class SemaphoreLocker {
public:
    explicit SemaphoreLocker(QSystemSemaphore& semaphore) : _semaphore(semaphore) { _acquired = _semaphore.acquire(); }
    ~SemaphoreLocker()
    {
        if (_acquired)
            _semaphore.release();
    }

private:
    QSystemSemaphore& _semaphore;
    bool _acquired;
};
} // namespace

QString ApplicationMutex::memoryKey(const QString& name)
{
    return hashedKey(QStringLiteral("%1_mem"), name);
}

QString ApplicationMutex::semaphoreKey(const QString& name)
{
    return hashedKey(QStringLiteral("%1_lock"), name);
}

ApplicationMutex::ApplicationMutex(const QString& name)
    : _memory(memoryKey(name)), _semaphore(semaphoreKey(name), 1, QSystemSemaphore::Open)
{
    // A segment whose holder died without detaching has no attachments left:
    // attaching and detaching once more removes it. A live holder keeps it.
    SemaphoreLocker locker(_semaphore);
    QSharedMemory stale(_memory.key());
    stale.attach();
}

ApplicationMutex::~ApplicationMutex()
{
    unlock();
}

bool ApplicationMutex::tryLock()
{
    if (isLocked())
        return false;
    bool created;
    {
        SemaphoreLocker locker(_semaphore);
        created = _memory.create(8, QSharedMemory::ReadWrite);
    }
    if (!created) {
        unlock();
        return false;
    }
    return true;
}

void ApplicationMutex::unlock()
{
    SemaphoreLocker locker(_semaphore);
    if (_memory.isAttached())
        _memory.detach();
}

bool ApplicationMutex::isLocked()
{
    if (_memory.isAttached())
        return false;
    SemaphoreLocker locker(_semaphore);
    const bool attached = _memory.attach(QSharedMemory::ReadWrite);
    if (attached)
        _memory.detach();
    return attached;
}
