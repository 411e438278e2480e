/* Lets the sanitizers' memory probe work in a process that has run out of
 * descriptors.
 *
 * UndefinedBehaviorSanitizer checks the dynamic type of an object it has not
 * seen before by asking whether the vtable's prefix is readable, and it asks
 * by writing that memory into a pipe(). In a process with no descriptor free
 * the pipe cannot be made, the probe answers "not readable", and the check
 * reports "... does not point to an object of type ..." ("object has invalid
 * vptr") for a perfectly good object. Tests and daemons that are driven out
 * of descriptors on purpose would die of that report.
 *
 * Loaded with LD_PRELOAD (after the sanitizer runtime) into such a process,
 * this pipe() behaves as the real one, except that a call failing with EMFILE
 * is tried once more with the soft descriptor limit raised to the hard one
 * for the duration of the call. Nothing but pipe() is touched: sockets,
 * files and pipe2() (which Qt and the daemon use) still meet the limit. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

typedef int (*PipeFunction)(int[2]);

static pthread_mutex_t raising = PTHREAD_MUTEX_INITIALIZER;

int pipe(int fds[2])
{
    static PipeFunction real;
    if (!real)
        real = (PipeFunction)dlsym(RTLD_NEXT, "pipe");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    if (real(fds) == 0)
        return 0;
    if (errno != EMFILE)
        return -1;
    pthread_mutex_lock(&raising);
    struct rlimit limit;
    int result = -1;
    int error = EMFILE;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            result = real(fds);
            error = errno;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
    pthread_mutex_unlock(&raising);
    errno = error;
    return result;
}
