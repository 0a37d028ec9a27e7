/*
 * Binds each SwapFs step to the POSIX or std::filesystem call it stands for, and hands out one
 * process-wide instance through system(). Every call that gives a descriptor asks for
 * close-on-exec (O_CLOEXEC or F_DUPFD_CLOEXEC), so a program another thread starts meanwhile
 * inherits none. Opens by name pass O_NOFOLLOW, so a link at the last component makes the call
 * fail instead of being followed.
 */
#include "update/swap_fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/posix_io.h"

namespace mvr::update {

namespace {

// Holds no state, so the single instance can serve every caller and thread at once.
class SystemSwapFs final : public SwapFs {
public:
    int open_parent(const char* path) override { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
    int open_folder(int dir, const char* name) override {
        return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    int duplicate(int fd) override { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
    int make_folder(int dir, const char* name, mode_t mode) override { return ::mkdirat(dir, name, mode); }
    int create_file(int dir, const char* name) override {
        // O_EXCL with O_NOFOLLOW fails with EEXIST when anything lies at the name, even a link
        // that leads nowhere; 0600 is still narrowed by the umask.
        return ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    int write_all(int fd, const void* data, std::size_t size) override { return posix::write_all(fd, data, size); }
    off_t seek(int fd, off_t offset) override { return ::lseek(fd, offset, SEEK_SET); }
    int make_hard_link(int from_dir, const char* from, int to_dir, const char* to) override {
        return ::linkat(from_dir, from, to_dir, to, 0);
    }
    std::filesystem::path real_path(const std::filesystem::path& path, std::error_code& ec) override {
        return std::filesystem::canonical(path, ec);
    }
    std::filesystem::path real_path_weakly(const std::filesystem::path& path, std::error_code& ec) override {
        return std::filesystem::weakly_canonical(path, ec);
    }
    int open_file(int dir, const char* name) override {
        // O_NONBLOCK keeps the open of a FIFO lying at the name from waiting for a writer.
        return ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    int read_all(int fd, std::string& out, std::size_t limit) override { return posix::read_all(fd, out, limit); }
    int stat(int fd, struct stat* st) override { return ::fstat(fd, st); }
    int stat_at(int dir, const char* name, struct stat* st) override {
        // With AT_SYMLINK_NOFOLLOW a link at the last component is described itself, so a caller
        // can tell the installed link from a folder.
        return ::fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW);
    }
    ssize_t read_link(int dir, const char* name, char* buf, std::size_t size) override {
        return ::readlinkat(dir, name, buf, size);
    }
    int make_link(const char* target, int dir, const char* name) override { return ::symlinkat(target, dir, name); }
    int rename(int dir, const char* from, const char* to) override { return ::renameat(dir, from, dir, to); }
    int exchange(int dir, const char* from, const char* to) override {
        return ::renameat2(dir, from, dir, to, RENAME_EXCHANGE);
    }
    int unlink(int dir, const char* name) override { return ::unlinkat(dir, name, 0); }
    void remove_tree(const std::filesystem::path& path, std::error_code& ec) override {
        std::filesystem::remove_all(path, ec);
    }
    // LOCK_NB makes a lock held through another open file answer -1 with EWOULDBLOCK at once
    // rather than wait.
    int lock(int fd) override { return ::flock(fd, LOCK_EX | LOCK_NB); }
    int change_mode(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
    // mkdtemp answers a pointer; it is turned into 0 or -1, and errno is left as mkdtemp set it.
    int make_temp_folder(char* templ) override { return ::mkdtemp(templ) ? 0 : -1; }
    int remove_folder(const char* path) override { return ::rmdir(path); }
    int replace_file(int dir, const std::string& name, std::string_view data, mode_t mode) override {
        return posix::replace_file_at(dir, name, data, posix::FileMode::exactly(mode));
    }
};

}  // namespace

SwapFs& SwapFs::system() {
    // A function-local static is built once on the first call, and C++ makes that first
    // construction thread-safe.
    static SystemSwapFs fs;
    return fs;
}

}  // namespace mvr::update
