// Preloaded into a test's child process: the file system then looks like one that takes
// neither a no-replace rename nor a hard link (renameat2 with flags fails with EINVAL, linkat
// with EPERM), as VirtualBox shared folders and many FUSE mounts do. The copy that follows
// into the file named by MVR_SHIM_COPY_NAME is slowed (20 ms a write), so that the test can
// stop the process in the middle of it.
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static atomic_int copy_fd = -1;

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
    if (flags != 0) {
        errno = EINVAL;
        return -1;
    }
    return renameat(olddirfd, oldpath, newdirfd, newpath);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
    (void)olddirfd, (void)oldpath, (void)newdirfd, (void)newpath, (void)flags;
    errno = EPERM;
    return -1;
}

static int opened(int fd, const char* path, int flags) {
    const char* name = getenv("MVR_SHIM_COPY_NAME");
    if (fd < 0 || !name || !(flags & O_CREAT) || !(flags & O_EXCL)) return fd;
    const char* base = strrchr(path, '/');
    if (strcmp(base ? base + 1 : path, name) == 0) atomic_store(&copy_fd, fd);
    return fd;
}

typedef int (*openat_fn)(int, const char*, int, ...);

static int open_through(const char* symbol, int dirfd, const char* path, int flags, mode_t mode) {
    openat_fn real = (openat_fn)dlsym(RTLD_NEXT, symbol);
    return opened(real(dirfd, path, flags, mode), path, flags);
}

// openat and openat64 alike: the mode is there only when the flags make a file.
#define OPEN_SHIM(symbol)                                       \
    int symbol(int dirfd, const char* path, int flags, ...) {   \
        mode_t mode = 0;                                        \
        if (flags & (O_CREAT | O_TMPFILE)) {                    \
            va_list ap;                                         \
            va_start(ap, flags);                                \
            mode = va_arg(ap, mode_t);                          \
            va_end(ap);                                         \
        }                                                       \
        return open_through(#symbol, dirfd, path, flags, mode); \
    }

OPEN_SHIM(openat)
OPEN_SHIM(openat64)

ssize_t write(int fd, const void* buf, size_t n) {
    typedef ssize_t (*write_fn)(int, const void*, size_t);
    write_fn real = (write_fn)dlsym(RTLD_NEXT, "write");
    if (fd >= 0 && fd == atomic_load(&copy_fd)) {
        const struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return real(fd, buf, n);
}

int close(int fd) {
    typedef int (*close_fn)(int);
    close_fn real = (close_fn)dlsym(RTLD_NEXT, "close");
    int expected = fd;
    atomic_compare_exchange_strong(&copy_fd, &expected, -1);
    return real(fd);
}
