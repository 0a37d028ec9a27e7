#include "base/posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace mvr::posix {

void OwnedFd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int write_all(int fd, const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t n = retry_on_eintr([&] { return ::write(fd, p, len); });
        if (n < 0) return errno;
        // A write that takes nothing of a non-empty buffer would loop for ever.
        if (n == 0) return EIO;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

int make_folder(const std::filesystem::path& dir, mode_t mode) { return ::mkdir(dir.c_str(), mode) == 0 ? 0 : errno; }

OwnedFd open_own_folder(const std::filesystem::path& dir) {
    OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        fd.reset();
        errno = EPERM;
    }
    return fd;
}

int read_all(int fd, std::string& out, std::size_t limit) {
    constexpr std::size_t kChunk = std::size_t{1} << 16;
    while (out.size() < limit) {
        const std::size_t at = out.size();
        const std::size_t want = std::min(kChunk, limit - at);
        out.resize(at + want);
        const ssize_t n = retry_on_eintr([&] { return ::read(fd, out.data() + at, want); });
        const int err = n < 0 ? errno : 0;
        out.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (err != 0) return err;
        if (n == 0) break;
    }
    return 0;
}

int read_small_file(const std::filesystem::path& path, std::size_t limit, std::string& out) {
    OwnedFd fd(retry_on_eintr(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC); }));
    if (!fd.valid()) return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) return EFBIG;
    // The size can change after the check: the read stops one byte past the bound.
    out.clear();
    if (int err = read_all(fd.get(), out, limit + 1); err != 0) return err;
    return out.size() > limit ? EFBIG : 0;
}

int replace_file_at(int dir_fd, const std::string& name, std::string_view data, FileMode mode) {
    if (name.empty()) return EISDIR;
    // The temporary name is this process's and this call's, so that concurrent writers (and
    // a leftover of a crashed one) never share one.
    static std::atomic<std::uint64_t> counter{0};
    std::string tmp;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 16; ++tries) {
        tmp = "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
        // An exact mode is set after the create, so the file is never open to others before.
        fd = retry_on_eintr([&] {
            return ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            mode.exact ? 0600 : mode.bits);
        });
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;

    int err = 0;
    if (mode.exact && ::fchmod(fd, mode.bits) != 0) err = errno;
    if (err == 0) err = write_all(fd, data);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        return err;
    }
    // The new name on the disk as well; a folder that cannot be synced keeps the file anyway.
    ::fsync(dir_fd);
    return 0;
}

int replace_file(const std::filesystem::path& path, std::string_view data, FileMode mode) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that may be written but not listed is still one to put the file in.
    if (dir_fd < 0 && errno == EACCES) dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return errno;
    const int err = replace_file_at(dir_fd, path.filename().native(), data, mode);
    ::close(dir_fd);
    return err;
}

}  // namespace mvr::posix
