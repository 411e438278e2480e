/* Records the file-system calls a process makes under one directory, so that
 * a test can rebuild the tree as a power cut at any point could have left it.
 *
 * Loaded with LD_PRELOAD into a workload process, with
 *   POWERCUT_ROOT  the directory whose files are recorded (absolute, canonical),
 *   POWERCUT_LOG   the file the records are appended to,
 *   POWERCUT_ACKS  a file outside the root; what the workload writes to it is
 *                  recorded as an acknowledgement, in order with the rest.
 * Without POWERCUT_LOG every call passes straight through.
 *
 * One record per call that succeeded, a text line, paths in hex:
 *   O ino created truncated isdir path   an open (created: the name was new)
 *   T ino                                an unnamed file (O_TMPFILE)
 *   W ino offset length\n<bytes>         data written at an offset
 *   R ino length                         a truncation or extension
 *   S ino                                fsync/fdatasync of a file or directory
 *   Y                                    sync() or syncfs()
 *   N from to                            a rename
 *   L ino path                           a new name for a file
 *   U path                               an unlink or rmdir
 *   M ino path                           a new directory
 *   A bytes                              an acknowledgement
 * A call and its record happen under one lock, so the records are in the
 * order the calls took effect. The lock is a mutex within the process and an
 * flock(2) of the log across processes: several processes may record into
 * one log (a workload and the programs it starts inherit LD_PRELOAD and the
 * variables), and each record lands whole, in the order the calls took
 * effect in all of them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* Size of the descriptor table. A descriptor numbered 65536 or higher has no entry, so tracked()
   answers no for it and calls on it go straight to the real function without a record. */
#define MAX_FDS 65536

struct Tracked {
    int kind; /* 0 not, 1 under the root, 2 the acknowledgement file */
    /* Filled by opened() from fstat and meaningful while kind is 1. Records about data, size and
       syncs carry this number instead of a path, so they still refer to the right file after a
       rename or an unlink. */
    unsigned long long ino;
};

/* Indexed by descriptor number. Static storage starts zeroed, so each entry begins as kind 0, not
   recorded. */
static struct Tracked fds[MAX_FDS];
/* Recursive, so a wrapper that is entered again on the same thread while it holds the lock does
   not deadlock; depth then tells the outermost level from the inner ones. */
static pthread_mutex_t lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
static int logFd = -1;
static char root[PATH_MAX];
/* Length of root without trailing slashes; underRoot() looks at the character at this index. */
static size_t rootLength;
static char acks[PATH_MAX];
/* Set at the end of start() once the log is open. While it is 0 the wrappers just forward, and
   that includes calls made before the constructor has run. */
static int ready;
static int depth; /* nesting of enter() in this process, under the mutex */

/* Takes the process's mutex and, at the outermost level, the log's flock;
 * errno is kept for the caller of the wrapped call. */
static void enter(void)
{
    const int saved = errno;
    pthread_mutex_lock(&lock);
    /* An flock does not count its holders: one LOCK_UN drops it however often it was taken. So it
       is taken at depth 0 and released when the depth is back at 0. A signal may interrupt the
       wait, hence the retry on EINTR. */
    if (depth++ == 0 && logFd >= 0)
        while (flock(logFd, LOCK_EX) != 0 && errno == EINTR) {
        }
    errno = saved;
}

static void leave(void)
{
    const int saved = errno;
    /* The flock goes first and the mutex second. The other way round, another thread could enter
       at depth 0 and lock the same descriptor, which succeeds at once, and this thread's late
       unlock would then take the lock away in the middle of that thread's record. */
    if (--depth == 0 && logFd >= 0)
        flock(logFd, LOCK_UN);
    pthread_mutex_unlock(&lock);
    /* The unlocking calls may change errno, but the program must see the value its own call left
       behind. */
    errno = saved;
}

/* Declares a pointer with exactly the type of the libc prototype, so calls through real_open and
   the others are checked and variadic arguments are passed correctly. */
#define REAL(name) static __typeof__(name)* real_##name
REAL(open);
REAL(open64);
REAL(openat);
REAL(openat64);
REAL(creat);
REAL(close);
REAL(write);
REAL(pwrite);
REAL(pwrite64);
REAL(writev);
REAL(pwritev);
REAL(pwritev64);
REAL(ftruncate);
REAL(ftruncate64);
REAL(fsync);
REAL(fdatasync);
REAL(sync);
REAL(syncfs);
REAL(rename);
REAL(renameat);
REAL(renameat2);
REAL(link);
REAL(linkat);
REAL(unlink);
REAL(unlinkat);
REAL(mkdir);
REAL(mkdirat);
REAL(rmdir);
REAL(copy_file_range);
REAL(fallocate);
REAL(fallocate64);
REAL(pread);

/* RTLD_NEXT searches the libraries after this one. A default lookup could find the wrapper defined
   here, which would then call itself without end. */
#define RESOLVE(name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

static volatile int resolved;

/* The next definitions, looked up on first use: another library's start-up
 * code can call in before this library's constructor has run. */
static void resolveAll(void)
{
    if (resolved)
        return;
    RESOLVE(open); RESOLVE(open64); RESOLVE(openat); RESOLVE(openat64); RESOLVE(creat); RESOLVE(close);
    RESOLVE(write); RESOLVE(pwrite); RESOLVE(pwrite64); RESOLVE(writev); RESOLVE(pwritev); RESOLVE(pwritev64);
    RESOLVE(ftruncate); RESOLVE(ftruncate64); RESOLVE(fsync); RESOLVE(fdatasync); RESOLVE(sync); RESOLVE(syncfs);
    RESOLVE(rename); RESOLVE(renameat); RESOLVE(renameat2); RESOLVE(link); RESOLVE(linkat); RESOLVE(unlink);
    RESOLVE(unlinkat); RESOLVE(mkdir); RESOLVE(mkdirat); RESOLVE(rmdir); RESOLVE(copy_file_range);
    RESOLVE(fallocate); RESOLVE(fallocate64); RESOLVE(pread);
    /* Set last, because the early return above relies on the pointers being filled in. */
    resolved = 1;
}

__attribute__((constructor)) static void start(void)
{
    /* Needed before anything else here, since the log is opened through real_open. */
    resolveAll();
    const char* logPath = getenv("POWERCUT_LOG");
    const char* rootPath = getenv("POWERCUT_ROOT");
    const char* ackPath = getenv("POWERCUT_ACKS");
    /* All three variables must be present and the two paths must fit their buffers, which also
       makes the strcpy calls below stay in bounds. Otherwise ready stays 0 and nothing is
       recorded. */
    if (!logPath || !rootPath || !ackPath || strlen(rootPath) >= PATH_MAX || strlen(ackPath) >= PATH_MAX)
        return;
    strcpy(root, rootPath);
    rootLength = strlen(root);
    /* underRoot() expects a slash or the end of the string right after the root, so "/tmp/r/" has
       to become "/tmp/r". A lone "/" is kept. */
    while (rootLength > 1 && root[rootLength - 1] == '/')
        root[--rootLength] = 0;
    strcpy(acks, ackPath);
    /* Opened through the real function, so the log itself is not tracked. O_APPEND puts each write
       at the current end of the log, also when other processes have added to it. O_CLOEXEC keeps
       the descriptor out of programs started with exec; with the variables inherited, their own
       constructor opens the log anew. */
    logFd = real_open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ready = logFd >= 0;
}

/* Writes through real_write, so output to the log does not pass through the recording write(). A
   short write is continued from where it stopped. A length of 0 writes nothing, which emitHex()
   relies on for its final flush. */
static void emit(const void* data, size_t length)
{
    const char* bytes = (const char*)data;
    while (length > 0) {
        ssize_t done = real_write(logFd, bytes, length);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            abort(); /* a record lost would make every replay wrong */
        bytes += done;
        length -= (size_t)done;
    }
}

static void emitText(const char* text)
{
    emit(text, strlen(text));
}

/* Paths and acknowledgements may contain spaces and newlines, which would break a text record; in
   hex they cannot. For example "/a" becomes "2f61". */
static void emitHex(const char* bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    char buffer[512];
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        /* The cast matters where char is signed: a byte such as 0xc3 would otherwise be negative
           and index before the table. */
        buffer[used++] = digits[(unsigned char)bytes[i] >> 4];
        buffer[used++] = digits[(unsigned char)bytes[i] & 15];
        /* Two digits are added per byte and the buffer size is even, so the buffer fills exactly
           after 256 bytes and the equality test cannot be jumped over. */
        if (used == sizeof buffer) {
            emit(buffer, used);
            used = 0;
        }
    }
    emit(buffer, used);
}

/* The absolute, lexically normal form of a path given relative to dirfd. */
static int absolutePath(int dirfd, const char* path, char* out)
{
    /* Room for a directory and a relative path joined by a slash. strtok_r below cuts this copy
       into pieces, so the caller's string stays untouched. */
    char joined[2 * PATH_MAX + 2];
    if (!path)
        return 0;
    if (path[0] == '/') {
        if (strlen(path) >= sizeof joined)
            return 0;
        strcpy(joined, path);
    } else {
        char base[PATH_MAX];
        if (dirfd == AT_FDCWD) {
            if (!getcwd(base, sizeof base))
                return 0;
        } else {
            char link[64];
            /* The kernel shows an open directory's current path as the target of this link.
               readlink does not terminate its result, hence the byte kept free and the zero
               written afterwards. */
            snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            ssize_t n = readlink(link, base, sizeof base - 1);
            if (n <= 0)
                return 0;
            base[n] = 0;
        }
        snprintf(joined, sizeof joined, "%s/%s", base, path);
    }
    /* Collapse "//", "." and "..". */
    char* parts[PATH_MAX / 2];
    int count = 0;
    char* save = NULL;
    for (char* part = strtok_r(joined, "/", &save); part; part = strtok_r(NULL, "/", &save)) {
        if (strcmp(part, ".") == 0)
            continue;
        /* Drops the previous component; at the top there is nothing to drop, so "/.." stays "/".
           With the directory "/r/a" and the path "../b//./c", the list goes r, a, then r, then r,
           b, c, giving "/r/b/c". Symbolic links are not looked at. */
        if (strcmp(part, "..") == 0) {
            if (count > 0)
                --count;
            continue;
        }
        if (count < PATH_MAX / 2)
            parts[count++] = part;
    }
    size_t used = 0;
    out[0] = 0;
    for (int i = 0; i < count; ++i) {
        size_t length = strlen(parts[i]);
        /* Leaves room for the slash, the component and the terminating zero. A result too long for
           the caller's PATH_MAX buffer returns 0, and the call concerned is then carried out
           without a record. */
        if (used + length + 2 >= PATH_MAX)
            return 0;
        out[used++] = '/';
        memcpy(out + used, parts[i], length);
        used += length;
        out[used] = 0;
    }
    if (used == 0)
        strcpy(out, "/");
    return 1;
}

/* A common prefix is not enough. With the root "/tmp/r", the path "/tmp/rx" matches six characters
   but continues with "x", so it is outside, while "/tmp/r" and "/tmp/r/x" are inside. */
static int underRoot(const char* path)
{
    return strncmp(path, root, rootLength) == 0 && (path[rootLength] == '/' || path[rootLength] == 0);
}

static void emitPath(const char* path)
{
    emitHex(path, strlen(path));
}

/* The formatted text is cut at 255 characters. Callers format numbers and fixed letters here,
   which fit easily; paths have no such bound and go through emitPath(). */
static void emitLine(const char* format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    emitText(line);
}

/* Decides whether a descriptor-based wrapper records. The range checks come before the table
   access, so a bad descriptor such as -1 reaches the real call, which sets errno as usual. */
static int tracked(int fd)
{
    return ready && fd >= 0 && fd < MAX_FDS && fds[fd].kind != 0;
}

/* Tells when open() has a mode argument. O_TMPFILE is made of several bits, one of them shared
   with O_DIRECTORY, so all of them must be compared; a plain non-zero test would also match an
   ordinary directory open. */
static int wantsMode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

/* Runs after a successful open of path (absolute). */
static void opened(int fd, const char* path, int flags, int existed)
{
    if (fd < 0 || fd >= MAX_FDS)
        return;
    fds[fd].kind = 0;
    /* The acknowledgement file gets no O record: only what is written to it matters, and
       recordWrite() recognises it by kind 2. */
    if (strcmp(path, acks) == 0) {
        fds[fd].kind = 2;
        return;
    }
    if (!underRoot(path))
        return;
    struct stat status;
    if (fstat(fd, &status) != 0)
        return;
    fds[fd].kind = 1;
    fds[fd].ino = (unsigned long long)status.st_ino;
    /* For O_TMPFILE the path names the directory, not the file, so the record has the inode alone.
       If the file is given a name later, doLink() writes an L record with the same inode. */
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        emitLine("T %llu\n", fds[fd].ino);
        return;
    }
    /* The third field reports that O_TRUNC was asked for, even if the file was already empty.
       Creating a new file with O_CREAT and O_TRUNC gives "1 1 0" after the inode. */
    emitLine("O %llu %d %d %d ", fds[fd].ino, existed ? 0 : 1, (flags & O_TRUNC) ? 1 : 0,
             S_ISDIR(status.st_mode) ? 1 : 0);
    emitPath(path);
    emitText("\n");
}

/* Shared by the open family. The arguments at and large select the real function the program meant
   to call, so its behaviour is kept; the absolute path is used for the decision and the record,
   while the real call gets the original arguments. */
static int doOpen(int dirfd, const char* path, int flags, mode_t mode, int at, int large)
{
    if (!ready) {
        if (at)
            return large ? real_openat64(dirfd, path, flags, mode) : real_openat(dirfd, path, flags, mode);
        return large ? real_open64(path, flags, mode) : real_open(path, flags, mode);
    }
    char absolute[PATH_MAX];
    const int known = absolutePath(at ? dirfd : AT_FDCWD, path, absolute);
    const int interesting = known && (underRoot(absolute) || strcmp(absolute, acks) == 0);
    /* Taken before the existence check, so that the check, the open and the record form one step
       for other recording threads. Opens elsewhere do not wait for the lock. */
    if (interesting)
        enter();
    struct stat before;
    /* Must be asked before the open, since afterwards the name exists either way. */
    const int existed = interesting && lstat(absolute, &before) == 0;
    int fd;
    if (at)
        fd = large ? real_openat64(dirfd, path, flags, mode) : real_openat(dirfd, path, flags, mode);
    else
        fd = large ? real_open64(path, flags, mode) : real_open(path, flags, mode);
    /* The kernel reuses descriptor numbers. Clearing the entry keeps a file outside the root from
       inheriting the tracking of an earlier file with the same number. */
    if (fd >= 0 && fd < MAX_FDS)
        fds[fd].kind = 0;
    if (interesting) {
        if (fd >= 0)
            opened(fd, absolute, flags, existed);
        leave();
    }
    return fd;
}

/* A macro and not a function, because va_start works only inside the variadic function itself. The
   argument is read just when the flags call for it; reading one that was not passed is undefined. */
#define MODE_ARGUMENT                          \
    mode_t mode = 0;                           \
    if (wantsMode(flags)) {                    \
        va_list args;                          \
        va_start(args, flags);                 \
        mode = (mode_t)va_arg(args, int);      \
        va_end(args);                          \
    }

int open(const char* path, int flags, ...)
{
    resolveAll();
    MODE_ARGUMENT
    return doOpen(AT_FDCWD, path, flags, mode, 0, 0);
}

int open64(const char* path, int flags, ...)
{
    resolveAll();
    MODE_ARGUMENT
    return doOpen(AT_FDCWD, path, flags, mode, 0, 1);
}

/* The entry point glibc's fortified headers use for an open() without a mode argument. Without
   this wrapper, such opens in programs built that way would bypass the recorder. */
int __open_2(const char* path, int flags)
{
    resolveAll();
    return doOpen(AT_FDCWD, path, flags, 0, 0, 0);
}

int __open64_2(const char* path, int flags)
{
    resolveAll();
    return doOpen(AT_FDCWD, path, flags, 0, 0, 1);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    resolveAll();
    MODE_ARGUMENT
    return doOpen(dirfd, path, flags, mode, 1, 0);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    resolveAll();
    MODE_ARGUMENT
    return doOpen(dirfd, path, flags, mode, 1, 1);
}

int creat(const char* path, mode_t mode)
{
    resolveAll();
    return doOpen(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode, 0, 0);
}

int creat64(const char* path, mode_t mode)
{
    resolveAll();
    return doOpen(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode, 0, 1);
}

int close(int fd)
{
    resolveAll();
    if (!tracked(fd))
        return real_close(fd);
    enter();
    /* Cleared while the number still belongs to this file. Once the real close returns, another
       thread may be given the same number, and a stale entry would make its writes look tracked. */
    fds[fd].kind = 0;
    const int result = real_close(fd);
    leave();
    return result;
}

/* Logs the first done bytes of the parts, so a short write records what was accepted and not what
   was asked for. Must be called between enter() and leave(). With parts of 4 and 10 bytes and done
   6, it takes 4 from the first and 2 from the second. */
static void recordWrite(int fd, const struct iovec* parts, int count, long long offset, ssize_t done)
{
    if (done <= 0)
        return;
    if (fds[fd].kind == 2) {
        emitText("A ");
        ssize_t left = done;
        for (int i = 0; i < count && left > 0; ++i) {
            size_t take = parts[i].iov_len < (size_t)left ? parts[i].iov_len : (size_t)left;
            emitHex((const char*)parts[i].iov_base, take);
            left -= (ssize_t)take;
        }
        emitText("\n");
        return;
    }
    /* The data follows raw, without hex or a closing newline, so a reader has to take exactly the
       number of bytes given here. */
    emitLine("W %llu %lld %lld\n", fds[fd].ino, offset, (long long)done);
    ssize_t left = done;
    for (int i = 0; i < count && left > 0; ++i) {
        size_t take = parts[i].iov_len < (size_t)left ? parts[i].iov_len : (size_t)left;
        emit(parts[i].iov_base, take);
        left -= (ssize_t)take;
    }
}

ssize_t write(int fd, const void* data, size_t length)
{
    resolveAll();
    if (!tracked(fd))
        return real_write(fd, data, length);
    enter();
    const ssize_t done = real_write(fd, data, length);
    if (done > 0) {
        /* The start is worked out from the position after the write, which is also right with
           O_APPEND, where the kernel moves to the end first. Writing 10 bytes and ending at 110
           gives offset 100. */
        const long long end = (long long)lseek(fd, 0, SEEK_CUR);
        struct iovec part = {(void*)data, (size_t)done};
        recordWrite(fd, &part, 1, end - done, done);
    }
    leave();
    return done;
}

ssize_t pwrite(int fd, const void* data, size_t length, off_t offset)
{
    resolveAll();
    if (!tracked(fd))
        return real_pwrite(fd, data, length, offset);
    enter();
    const ssize_t done = real_pwrite(fd, data, length, offset);
    /* The part has the requested length; recordWrite() cuts it to what was written and ignores a
       failed call. */
    struct iovec part = {(void*)data, length};
    recordWrite(fd, &part, 1, (long long)offset, done);
    leave();
    return done;
}

ssize_t pwrite64(int fd, const void* data, size_t length, off64_t offset)
{
    resolveAll();
    if (!tracked(fd))
        return real_pwrite64(fd, data, length, offset);
    enter();
    const ssize_t done = real_pwrite64(fd, data, length, offset);
    struct iovec part = {(void*)data, length};
    recordWrite(fd, &part, 1, (long long)offset, done);
    leave();
    return done;
}

ssize_t writev(int fd, const struct iovec* parts, int count)
{
    resolveAll();
    if (!tracked(fd))
        return real_writev(fd, parts, count);
    enter();
    const ssize_t done = real_writev(fd, parts, count);
    if (done > 0) {
        const long long end = (long long)lseek(fd, 0, SEEK_CUR);
        recordWrite(fd, parts, count, end - done, done);
    }
    leave();
    return done;
}

ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset)
{
    resolveAll();
    if (!tracked(fd))
        return real_pwritev(fd, parts, count, offset);
    enter();
    const ssize_t done = real_pwritev(fd, parts, count, offset);
    recordWrite(fd, parts, count, (long long)offset, done);
    leave();
    return done;
}

ssize_t pwritev64(int fd, const struct iovec* parts, int count, off64_t offset)
{
    resolveAll();
    if (!tracked(fd))
        return real_pwritev64(fd, parts, count, offset);
    enter();
    const ssize_t done = real_pwritev64(fd, parts, count, offset);
    recordWrite(fd, parts, count, (long long)offset, done);
    leave();
    return done;
}

/* Reads the size back instead of using the arguments, because fallocate() may leave the size as it
   was: with FALLOC_FL_KEEP_SIZE a 100-byte file stays at 100 bytes however much space is reserved. */
static void recordSize(int fd)
{
    struct stat status;
    if (fstat(fd, &status) == 0)
        emitLine("R %llu %lld\n", fds[fd].ino, (long long)status.st_size);
}

int ftruncate(int fd, off_t length)
{
    resolveAll();
    if (!tracked(fd))
        return real_ftruncate(fd, length);
    enter();
    const int result = real_ftruncate(fd, length);
    if (result == 0)
        recordSize(fd);
    leave();
    return result;
}

int ftruncate64(int fd, off64_t length)
{
    resolveAll();
    if (!tracked(fd))
        return real_ftruncate64(fd, length);
    enter();
    const int result = real_ftruncate64(fd, length);
    if (result == 0)
        recordSize(fd);
    leave();
    return result;
}

int fallocate(int fd, int mode, off_t offset, off_t length)
{
    resolveAll();
    if (!tracked(fd))
        return real_fallocate(fd, mode, offset, length);
    enter();
    const int result = real_fallocate(fd, mode, offset, length);
    if (result == 0)
        recordSize(fd);
    leave();
    return result;
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length)
{
    resolveAll();
    if (!tracked(fd))
        return real_fallocate64(fd, mode, offset, length);
    enter();
    const int result = real_fallocate64(fd, mode, offset, length);
    if (result == 0)
        recordSize(fd);
    leave();
    return result;
}

static int syncCall(int fd, int data)
{
    if (!tracked(fd))
        return data ? real_fdatasync(fd) : real_fsync(fd);
    /* Held across the sync, so no other recorded write can slip in between the sync and its
       record. Writes logged before the S record had been made when the sync began. */
    enter();
    const int result = data ? real_fdatasync(fd) : real_fsync(fd);
    /* A failed sync promises nothing and leaves no record, and neither does syncing the
       acknowledgement file. */
    if (result == 0 && fds[fd].kind == 1)
        emitLine("S %llu\n", fds[fd].ino);
    leave();
    return result;
}

int fsync(int fd)
{
    resolveAll();
    return syncCall(fd, 0);
}

int fdatasync(int fd)
{
    resolveAll();
    return syncCall(fd, 1);
}

void sync(void)
{
    resolveAll();
    if (!ready) {
        real_sync();
        return;
    }
    /* Needs no tracked descriptor, as the call reaches files under the root whoever opened them. */
    enter();
    real_sync();
    emitText("Y\n");
    leave();
}

int syncfs(int fd)
{
    resolveAll();
    if (!ready)
        return real_syncfs(fd);
    enter();
    const int result = real_syncfs(fd);
    if (result == 0)
        emitText("Y\n");
    leave();
    return result;
}

ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t length, unsigned flags)
{
    resolveAll();
    if (!tracked(out))
        return real_copy_file_range(in, inOffset, out, outOffset, length, flags);
    enter();
    /* Read before the call, which advances either *outOffset or the file position. */
    const long long start = outOffset ? (long long)*outOffset : (long long)lseek(out, 0, SEEK_CUR);
    const ssize_t done = real_copy_file_range(in, inOffset, out, outOffset, length, flags);
    if (done > 0) {
        /* What landed in the output, read back. */
        char* buffer = malloc((size_t)done);
        /* The data never passes through the process's memory, so it is fetched from the output at
           the old offset; pread leaves the file position alone. A failed or short read aborts, as
           the record could not be complete. */
        if (!buffer || real_pread(out, buffer, (size_t)done, start) != done)
            abort();
        struct iovec part = {buffer, (size_t)done};
        recordWrite(out, &part, 1, start, done);
        free(buffer);
    }
    leave();
    return done;
}

/* Namespace changes: path arguments made absolute before the call. */
static int doRename(int fromDir, const char* from, int toDir, const char* to, unsigned flags, int kind)
{
    char a[PATH_MAX], b[PATH_MAX];
    /* Both paths are worked out first because renaming a directory also changes the path the
       kernel reports for descriptors open on it. The buffers a and b are filled in whenever this
       is true, so the code below may read them. */
    const int interesting = ready && absolutePath(fromDir, from, a) && absolutePath(toDir, to, b)
                            && (underRoot(a) || underRoot(b));
    if (interesting)
        enter();
    int result;
    if (kind == 0)
        result = real_rename(from, to);
    else if (kind == 1)
        result = real_renameat(fromDir, from, toDir, to);
    else
        result = real_renameat2(fromDir, from, toDir, to, flags);
    if (interesting) {
        if (result == 0) {
            if (!underRoot(a) || !underRoot(b))
                abort(); /* moves across the root's border are not modelled */
            emitText("N ");
            emitPath(a);
            emitText(" ");
            emitPath(b);
            emitText("\n");
        }
        leave();
    }
    return result;
}

int rename(const char* from, const char* to)
{
    resolveAll();
    return doRename(AT_FDCWD, from, AT_FDCWD, to, 0, 0);
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    resolveAll();
    return doRename(fromDir, from, toDir, to, 0, 1);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags)
{
    resolveAll();
    return doRename(fromDir, from, toDir, to, flags, 2);
}

/* Only the new name decides whether the link is recorded; the source may be an unnamed file
   reached through its descriptor. */
static int doLink(int fromDir, const char* from, int toDir, const char* to, int flags, int at)
{
    char b[PATH_MAX];
    const int interesting = ready && absolutePath(toDir, to, b) && underRoot(b);
    if (interesting)
        enter();
    const int result = at ? real_linkat(fromDir, from, toDir, to, flags) : real_link(from, to);
    if (interesting) {
        struct stat status;
        /* The inode is read from the new name after the link, and is the same as the source's. It
           ties the name to earlier records of that file. */
        if (result == 0 && lstat(b, &status) == 0) {
            emitLine("L %llu ", (unsigned long long)status.st_ino);
            emitPath(b);
            emitText("\n");
        }
        leave();
    }
    return result;
}

int link(const char* from, const char* to)
{
    resolveAll();
    return doLink(AT_FDCWD, from, AT_FDCWD, to, 0, 0);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags)
{
    resolveAll();
    return doLink(fromDir, from, toDir, to, flags, 1);
}

/* Here kind picks the real call: 0 unlink, 1 unlinkat, 2 rmdir. Removing a file and removing a
   directory give the same U record. */
static int doUnlink(int dir, const char* path, int flags, int kind)
{
    char a[PATH_MAX];
    const int interesting = ready && absolutePath(dir, path, a) && underRoot(a);
    if (interesting)
        enter();
    int result;
    if (kind == 0)
        result = real_unlink(path);
    else if (kind == 1)
        result = real_unlinkat(dir, path, flags);
    else
        result = real_rmdir(path);
    if (interesting) {
        if (result == 0) {
            emitText("U ");
            emitPath(a);
            emitText("\n");
        }
        leave();
    }
    return result;
}

int unlink(const char* path)
{
    resolveAll();
    return doUnlink(AT_FDCWD, path, 0, 0);
}

int unlinkat(int dir, const char* path, int flags)
{
    resolveAll();
    return doUnlink(dir, path, flags, 1);
}

int rmdir(const char* path)
{
    resolveAll();
    return doUnlink(AT_FDCWD, path, 0, 2);
}

static int doMkdir(int dir, const char* path, mode_t mode, int at)
{
    char a[PATH_MAX];
    const int interesting = ready && absolutePath(dir, path, a) && underRoot(a);
    if (interesting)
        enter();
    const int result = at ? real_mkdirat(dir, path, mode) : real_mkdir(path, mode);
    if (interesting) {
        struct stat status;
        /* The inode exists only after the call, so it is looked up here, still under the lock. An
           S record for the directory carries the same number, which lets a sync be matched to it. */
        if (result == 0 && lstat(a, &status) == 0) {
            emitLine("M %llu ", (unsigned long long)status.st_ino);
            emitPath(a);
            emitText("\n");
        }
        leave();
    }
    return result;
}

int mkdir(const char* path, mode_t mode)
{
    resolveAll();
    return doMkdir(AT_FDCWD, path, mode, 0);
}

int mkdirat(int dir, const char* path, mode_t mode)
{
    resolveAll();
    return doMkdir(dir, path, mode, 1);
}
