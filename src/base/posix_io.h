#pragma once
// The POSIX file calls the engine shares: a descriptor that closes itself, a call retried
// when a signal interrupts it, whole writes and reads, a private folder made and opened, and
// a file replaced atomically. The
// errno-style answers (0 or the errno) let each caller keep its own error text.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

namespace mvr::posix {

// An open descriptor, closed when it goes; -1 holds none. Moves, never copies.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) noexcept : fd_(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(OwnedFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    OwnedFd& operator=(OwnedFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Closes what it holds now; holds none afterwards.
    void reset() noexcept;

private:
    int fd_;
};

// Calls `call` again while it fails with EINTR (a signal handler ran during it); the answer
// and errno are those of the last call.
template <typename Call>
auto retry_on_eintr(Call&& call) -> decltype(call()) {
    for (;;) {
        auto r = call();
        if (!(r < 0 && errno == EINTR)) return r;
    }
}

// Writes all `len` bytes; 0, or the errno of the write that failed.
int write_all(int fd, const void* data, std::size_t len);
inline int write_all(int fd, std::string_view data) { return write_all(fd, data.data(), data.size()); }

// Appends what `fd` gives up to its end, or until `out` holds `limit` bytes; 0, or the errno
// of the read that failed (`out` then holds what came before it).
int read_all(int fd, std::string& out, std::size_t limit = std::numeric_limits<std::size_t>::max());

// The whole of the small file `path` into `out`, when it is a regular file of at most `limit`
// bytes: opened without following a link and without waiting (a FIFO there must not hold the
// caller), checked and read on that one descriptor, never more than `limit` + 1 bytes. 0, or
// the errno: ELOOP for a link, EINVAL for anything but a regular file, EFBIG for a longer one.
int read_small_file(const std::filesystem::path& path, std::size_t limit, std::string& out);

// The mode of a file made new: `bits` less the umask, as a plain create gives, or `bits` as
// they are (a file that keeps the mode of the one it replaces).
struct FileMode {
    mode_t bits = 0666;
    bool exact = false;
    static FileMode less_umask(mode_t bits) { return {bits, false}; }
    static FileMode exactly(mode_t bits) { return {bits, true}; }
};

// Makes the folder `dir` with `mode` (less the umask); 0, or the errno (EEXIST when something
// is at its name already).
int make_folder(const std::filesystem::path& dir, mode_t mode);

// The folder `dir` when it is this user's own and closed to others (owned by the effective
// user, no write bits for group or others), opened without following a link; none otherwise,
// with errno set (EPERM for a folder that is not so).
OwnedFd open_own_folder(const std::filesystem::path& dir);

// Puts a file holding `data` at `name` in the folder `dir_fd`: written to a temporary name of
// its own beside it, on the disk, then renamed over the name, so that a crash or a second
// writer never leaves a cut or mixed file. Whatever lies at the name (a file, a link, a FIFO)
// is replaced, never opened or followed. On a failure the name is as it was and the
// temporary file gone. 0, or the errno of the step that failed.
int replace_file_at(int dir_fd, const std::string& name, std::string_view data, FileMode mode);

// The same for a path: the folder is the path's parent (the current one when it has none).
int replace_file(const std::filesystem::path& path, std::string_view data, FileMode mode);

}  // namespace mvr::posix
