#include "ApplicationMutex.h"

#include "Wemba/Util/Utilities.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <thread>
#include <unistd.h>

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
    bool acquired() const { return _acquired; }
    // The semaphore is gone, and with it what this scope held.
    void forget() { _acquired = false; }

private:
    QSystemSemaphore& _semaphore;
    bool _acquired;
};

// The system id of the semaphore with Qt's key, or -1 when there is none.
int semaphoreId(const QString& semaphoreKey)
{
    const QByteArray file = QFile::encodeName(ApplicationMutex::semaphoreFile(semaphoreKey));
    const key_t key = ftok(file.constData(), 'Q');
    if (key == -1)
        return -1;
    return semget(key, 1, 0);
}

// Whether the process, another than this one, has ended.
bool otherProcessEnded(pid_t pid)
{
    return pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH;
}

// A semaphore whose last user (the process of its last operation) has ended,
// or -1. Its maker is then gone too unless it has not used it since: the
// only other processes that use it are those that start and end beside it.
int orphanedSemaphore(const QString& semaphoreKey)
{
    const int id = semaphoreId(semaphoreKey);
    if (id == -1)
        return -1;
    return otherProcessEnded(semctl(id, 0, GETPID)) ? id : -1;
}

// The system id of the segment with Qt's key, or -1 when there is none.
int segmentId(const QString& memoryKey)
{
    const QByteArray file = QFile::encodeName(QSharedMemory(memoryKey).nativeKey());
    const key_t key = ftok(file.constData(), 'Q');
    if (key == -1)
        return -1;
    return shmget(key, 0, 0);
}

// Whether a process holds the lock: the segment exists with a process
// attached. Called while holding the semaphore.
bool segmentHeld(const QString& memoryKey)
{
    const int id = segmentId(memoryKey);
    if (id == -1)
        return false;
    shmid_ds status{};
    return shmctl(id, IPC_STAT, &status) == 0 && status.shm_nattch > 0;
}

// A holder killed a moment ago can still count as attached once it has been
// reaped: the kernel may finish taking a killed process's memory apart, and
// the attachment with it, some milliseconds later. While the segment's
// maker, its holder, no longer runs, its last attachment is waited for, for
// up to two seconds; a start right after a kill is then not refused as a
// second instance. Called while holding the semaphore, so that nobody else
// attaches meanwhile.
void waitForADeadHoldersAttachment(const QString& memoryKey)
{
    const int id = segmentId(memoryKey);
    if (id == -1)
        return;
    shmid_ds status{};
    if (shmctl(id, IPC_STAT, &status) != 0 || status.shm_nattch == 0)
        return;
    if (!otherProcessEnded(status.shm_cpid))
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (shmctl(id, IPC_STAT, &status) != 0 || status.shm_nattch == 0)
            return;
    }
}

} // namespace

QString ApplicationMutex::semaphoreFile(const QString& semaphoreKey)
{
    // Qt's own naming: the key's letters, then the hexadecimal SHA-1 of it.
    QString name = QStringLiteral("qipc_systemsem_");
    for (const QChar c : semaphoreKey)
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')))
            name += c;
    name += QString::fromLatin1(QCryptographicHash::hash(semaphoreKey.toUtf8(), QCryptographicHash::Sha1).toHex());
    return QDir::tempPath() + QLatin1Char('/') + name;
}

QString ApplicationMutex::memoryKey(const QString& name)
{
    return hashedKey(QStringLiteral("%1_mem"), name);
}

QString ApplicationMutex::semaphoreKey(const QString& name)
{
    return hashedKey(QStringLiteral("%1_lock"), name);
}

ApplicationMutex::ApplicationMutex(const QString& name)
    : _memory(memoryKey(name)),
      _orphanedSemaphore(orphanedSemaphore(semaphoreKey(name))),
      _semaphore(semaphoreKey(name), 1, QSystemSemaphore::Open)
{
    // A segment whose holder died without detaching has no attachments left:
    // attaching and detaching once more removes it. A live holder keeps it.
    SemaphoreLocker locker(_semaphore);
    if (locker.acquired())
        waitForADeadHoldersAttachment(_memory.key());
    QSharedMemory stale(_memory.key());
    stale.attach();
    stale.detach();
    // A semaphore left by a process that died, with no holder now: it is
    // removed while this object holds it, so that nobody is inside. Whoever
    // waits for it, and this object at its next use, finds it gone and makes
    // a new one, which its maker removes when it ends.
    if (locker.acquired() && _orphanedSemaphore != -1 && semaphoreId(_semaphore.key()) == _orphanedSemaphore
        && !segmentHeld(_memory.key()) && semctl(_orphanedSemaphore, 0, IPC_RMID) == 0)
        locker.forget();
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
