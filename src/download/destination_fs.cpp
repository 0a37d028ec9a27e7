/*
 * Implements DestinationFs with Linux system calls, each answering as the call itself does (a
 * descriptor or 0, or -1 with errno). system() hands out one shared instance, made on first use.
 */
#include "download/destination_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/posix_io.h"

namespace mvr {

namespace {

class SystemFs final : public DestinationFs {
public:
    int open_root(const char* path) override { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
    int open_beneath(int dir, const char* rel) override {
        open_how how{};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        // openat2 is called through syscall. RESOLVE_BENEATH refuses absolute paths and ".." that
        // leave dir, and RESOLVE_NO_SYMLINKS refuses a link at any component, so a link swapped
        // into the path cannot lead outside the root.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        return static_cast<int>(::syscall(SYS_openat2, dir, rel, &how, sizeof how));
    }
    int make_folder(int dir, const char* name) override { return ::mkdirat(dir, name, 0777); }
    int open_folder(int dir, const char* name) override {
        return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    int create_exclusive(int dir, const char* name, int access) override {
        return ::openat(dir, name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    int open_file(int dir, const char* name) override {
        return ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    int open_followed(int dir, const char* name) override {
        const int fd = ::openat(dir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // The advice only hints at the reading order; its failure leaves the descriptor usable, so
        // its result is dropped.
        if (fd >= 0) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        return fd;
    }
    long read(int fd, void* data, std::size_t len) override {
        // Reads interrupted by a signal are retried; a short count is returned as it comes.
        return posix::retry_on_eintr([&] { return ::read(fd, data, len); });
    }
    long read_at(int fd, void* data, std::size_t len, off_t at) override {
        return posix::retry_on_eintr([&] { return ::pread(fd, data, len, at); });
    }
    int write_all(int fd, const void* data, std::size_t len) override { return posix::write_all(fd, data, len); }
    int duplicate(int fd) override { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
    int close(int fd) override { return ::close(fd); }
    int sync(int fd) override { return ::fsync(fd); }
    int stat(int fd, struct stat* st) override { return ::fstat(fd, st); }
    int stat_at(int dir, const char* name, struct stat* st, bool follow) override {
        return ::fstatat(dir, name, st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
    }
    int rename_no_replace(int dir, const char* from, const char* to) override {
        return ::renameat2(dir, from, dir, to, RENAME_NOREPLACE);
    }
    int rename(int dir, const char* from, const char* to) override { return ::renameat(dir, from, dir, to); }
    int link(int dir, const char* from, const char* to) override { return ::linkat(dir, from, dir, to, 0); }
    int unlink(int dir, const char* name) override { return ::unlinkat(dir, name, 0); }
    int remove_folder(int dir, const char* name) override { return ::unlinkat(dir, name, AT_REMOVEDIR); }
    int list_names(int dir, const std::function<void(const char* name)>& each) override {
        // fdopendir takes over the descriptor it is given and closedir closes it, so a fresh one
        // is opened and the caller's dir stays open.
        const int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing_fd < 0) return -1;
        DIR* d = ::fdopendir(listing_fd);
        if (!d) {
            // close may overwrite errno, so the fdopendir error is kept across it.
            const int err = errno;
            ::close(listing_fd);
            errno = err;
            return -1;
        }
        int err = 0;
        for (;;) {
            // readdir returns null both at the end and on error; only errno, cleared first, tells
            // them apart.
            errno = 0;
            const dirent* e = ::readdir(d);
            if (!e) {
                err = errno;
                break;
            }
            const std::string_view name = e->d_name;
            if (name != "." && name != "..") each(e->d_name);
        }
        ::closedir(d);
        // closedir may change errno, so the readdir error is put back after it.
        errno = err;
        return err == 0 ? 0 : -1;
    }
    long read_attribute(int fd, const char* attr, void* data, std::size_t len) override {
        return ::fgetxattr(fd, attr, data, len);
    }
    int write_attribute(int fd, const char* attr, const void* data, std::size_t len) override {
        return ::fsetxattr(fd, attr, data, len, 0);
    }
    int make_root(const char* path) override {
        std::error_code ec;
        // An existing folder is no error for create_directories; a failure's code value is handed
        // on as errno.
        std::filesystem::create_directories(path, ec);
        if (!ec) return 0;
        errno = ec.value();
        return -1;
    }
};

}  // namespace

DestinationFs& DestinationFs::system() {
    // A function-local static, built once on the first call, with thread-safe initialisation.
    static SystemFs fs;
    return fs;
}

}  // namespace mvr
