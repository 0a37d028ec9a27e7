// Preloaded into the update's watcher in the installer's tests.
//   MVR_SHIM_NO_EXCHANGE set: the file system looks like one without an atomic exchange
//     (renameat2 with RENAME_EXCHANGE fails with EINVAL), as some network and FUSE file
//     systems are.
//   MVR_SHIM_STOP_AT_STEP=k: the process stops itself (SIGSTOP) right after its k-th step of a
//     swap, a rename or a new link that leaves a folder or a link at its name (a record's
//     file is no step), so that a test can look at the folder and kill it there. Only the
//     first process started with it (the watcher) stops: the programs it starts do not see it.
//   MVR_SHIM_STOP_AT_REMOVAL=k: the same, right after the k-th file or folder it removes.
//   MVR_SHIM_WALL_SHIFT_S=s: the wall clock of this process and of those it starts is moved
//     by s seconds (the boot-time and monotonic clocks stay).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static int steps;
static int stop_at;
static int removals;
static int stop_at_removal;

__attribute__((constructor)) static void take_stop_step(void) {
    const char* at = getenv("MVR_SHIM_STOP_AT_STEP");
    if (at) stop_at = atoi(at);
    unsetenv("MVR_SHIM_STOP_AT_STEP");
    const char* removal = getenv("MVR_SHIM_STOP_AT_REMOVAL");
    if (removal) stop_at_removal = atoi(removal);
    unsetenv("MVR_SHIM_STOP_AT_REMOVAL");
}

static int removed(int result) {
    if (result == 0 && stop_at_removal > 0 && ++removals == stop_at_removal) raise(SIGSTOP);
    return result;
}

int unlinkat(int dirfd, const char* path, int flags) { return removed((int)syscall(SYS_unlinkat, dirfd, path, flags)); }

int unlink(const char* path) { return removed((int)syscall(SYS_unlinkat, AT_FDCWD, path, 0)); }

int rmdir(const char* path) { return removed((int)syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR)); }

int remove(const char* path) {
    int r = (int)syscall(SYS_unlinkat, AT_FDCWD, path, 0);
    if (r != 0 && (errno == EISDIR || errno == EPERM)) r = (int)syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR);
    return removed(r);
}

static int stepped(int result, int dirfd, const char* path) {
    if (result != 0) return result;
    const int saved = errno;
    struct stat st;
    if (stop_at > 0 && fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) && ++steps == stop_at)
        raise(SIGSTOP);
    errno = saved;
    return result;
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
    if ((flags & RENAME_EXCHANGE) && getenv("MVR_SHIM_NO_EXCHANGE")) {
        errno = EINVAL;
        return -1;
    }
    return stepped((int)syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags), newdirfd, newpath);
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
    return stepped((int)syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, 0), newdirfd, newpath);
}

int symlinkat(const char* target, int newdirfd, const char* linkpath) {
    return stepped((int)syscall(SYS_symlinkat, target, newdirfd, linkpath), newdirfd, linkpath);
}

static long wall_shift(void) {
    const char* s = getenv("MVR_SHIM_WALL_SHIFT_S");
    return s ? atol(s) : 0;
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
    const int r = (int)syscall(SYS_clock_gettime, clock, ts);
    if (r == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) ts->tv_sec += wall_shift();
    return r;
}

time_t time(time_t* out) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out) *out = ts.tv_sec;
    return ts.tv_sec;
}

int gettimeofday(struct timeval* tv, void* tz) {
    (void)tz;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}
