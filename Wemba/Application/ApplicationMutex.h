#pragma once

#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>

// A named lock shared by every process of the machine. The lock is held while
// a shared-memory segment of that name exists; a system semaphore serialises
// every test and change of the segment between processes. Any name (a file
// path too) gives keys of fixed length.
//
// A holder that dies without unlocking leaves its segment behind; the next
// ApplicationMutex of the same name removes it when constructed, once the
// dead holder's attachment is gone (the kernel may drop it a moment after
// the holder was reaped: it waits up to two seconds for that). A process
// that dies leaves its semaphore (and the file Qt derives its key from)
// behind too, since only the process that made it removes it: the next
// ApplicationMutex of the same name that finds it, with its last user dead
// and no holder, removes it, and makes a new one of its own that it removes
// when it ends.
// One object is used from one thread.
class ApplicationMutex {
public:
    // Builds the keys and clears a stale lock; takes no lock.
    explicit ApplicationMutex(const QString& name);
    ~ApplicationMutex();

    ApplicationMutex(const ApplicationMutex&) = delete;
    ApplicationMutex& operator=(const ApplicationMutex&) = delete;

    // True when this object now holds the lock.
    bool tryLock();
    // Gives the lock up if this object holds it.
    void unlock();
    // True when another holder, in this process or another, holds the lock;
    // false when this object holds it.
    bool isLocked();

    // The keys handed to Qt: base64url (no padding) of Keccak-256 (Keccak's
    // padding, not SHA3) of the UTF-8 name followed by "_mem" or "_lock".
    static QString memoryKey(const QString& name);
    static QString semaphoreKey(const QString& name);
    // The file whose identity gives the system key of Qt's semaphore with
    // that key (Qt 5, System V semaphores).
    static QString semaphoreFile(const QString& semaphoreKey);

private:
    QSharedMemory _memory;
    // The system id of a semaphore of this name found before this object
    // opened it, whose last user has ended; -1 when there is none.
    int _orphanedSemaphore;
    QSystemSemaphore _semaphore;
};
