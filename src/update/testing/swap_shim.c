// Preloaded into the update's watcher in the installer's tests.
//   MVR_SHIM_NO_EXCHANGE set: the file system looks like one without an atomic exchange
//     (renameat2 with RENAME_EXCHANGE fails with EINVAL), as some network and FUSE file
//     systems are.
//   MVR_SHIM_STOP_AT_STEP=k: the process stops itself (SIGSTOP) right after its k-th step of a
//     swap, a rename or a new link that leaves a folder or a link at its name (a record's
//     file is no step), so that a test can look at the folder and kill it there. Only the
//     first process started with it (the watcher) stops: the programs it starts do not see it.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int steps;
static int stop_at;

__attribute__((constructor)) static void take_stop_step(void) {
    const char* at = getenv("MVR_SHIM_STOP_AT_STEP");
    if (!at) return;
    stop_at = atoi(at);
    unsetenv("MVR_SHIM_STOP_AT_STEP");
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
