// Preloaded into a test's child process: the file system then looks like one that takes
// neither a no-replace rename nor a hard link (renameat2 with flags fails with EINVAL, linkat
// with EPERM), as VirtualBox shared folders and many FUSE mounts do. The process stops itself
// (SIGSTOP) at the point MVR_SHIM_HALT names, so that the test can kill it there:
//   body     once 1 MiB of the body is in a hidden temporary file (".mvr-...") of ours;
//   placeholder  right after an empty file is made under the real name (O_EXCL);
//   empty    before the first byte goes into the file under the real name (MVR_SHIM_COPY_NAME);
//   partial  once 1 MiB is in the file under the real name.
// For "empty" and "partial", a rename onto the real name stops it too when no byte went there
// before: that is the last moment before the body stands whole under the name.
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#define HALF_WAY (1L << 20)

static atomic_int name_fd = -1, body_fd = -1;
static atomic_long name_bytes = 0, body_bytes = 0;

static int halt_is(const char* what) {
    const char* h = getenv("MVR_SHIM_HALT");
    return h && strcmp(h, what) == 0;
}

static const char* base_name(const char* path) {
    const char* base = strrchr(path, '/');
    return base ? base + 1 : path;
}

static int is_real_name(const char* path) {
    const char* name = getenv("MVR_SHIM_COPY_NAME");
    return name && strcmp(base_name(path), name) == 0;
}

static void halt(void) { raise(SIGSTOP); }

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
    if (flags != 0) {
        errno = EINVAL;
        return -1;
    }
    return renameat(olddirfd, oldpath, newdirfd, newpath);
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
    typedef int (*renameat_fn)(int, const char*, int, const char*);
    renameat_fn real = (renameat_fn)dlsym(RTLD_NEXT, "renameat");
    if (is_real_name(newpath) && (halt_is("empty") || halt_is("partial")) && atomic_load(&name_bytes) == 0) halt();
    return real(olddirfd, oldpath, newdirfd, newpath);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
    (void)olddirfd, (void)oldpath, (void)newdirfd, (void)newpath, (void)flags;
    errno = EPERM;
    return -1;
}

static int opened(int fd, const char* path, int flags) {
    if (fd < 0 || !(flags & O_CREAT) || !(flags & O_EXCL)) return fd;
    if (is_real_name(path)) {
        atomic_store(&name_fd, fd);
        if (halt_is("placeholder")) halt();
    }
    if (strncmp(base_name(path), ".mvr-", 5) == 0) atomic_store(&body_fd, fd);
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
    if (fd >= 0 && fd == atomic_load(&name_fd)) {
        if (halt_is("empty") || (halt_is("partial") && atomic_load(&name_bytes) >= HALF_WAY)) halt();
        atomic_fetch_add(&name_bytes, (long)n);
    } else if (fd >= 0 && fd == atomic_load(&body_fd)) {
        if (halt_is("body") && atomic_load(&body_bytes) >= HALF_WAY) halt();
        atomic_fetch_add(&body_bytes, (long)n);
    }
    return real(fd, buf, n);
}

int close(int fd) {
    typedef int (*close_fn)(int);
    close_fn real = (close_fn)dlsym(RTLD_NEXT, "close");
    int expected = fd;
    atomic_compare_exchange_strong(&name_fd, &expected, -1);
    expected = fd;
    atomic_compare_exchange_strong(&body_fd, &expected, -1);
    return real(fd);
}
