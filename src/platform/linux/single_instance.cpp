// The guard is an exclusive lock on "<runtime>/<identifier>-sim.lock"; the agent listens on
// the Unix socket "<runtime>/<identifier>-sim", readable by the user alone. A hand-over is
// the data kind (4 bytes, little endian), the length (4 bytes, little endian) and the text;
// the agent answers one byte once its callback has run.
#include "platform/single_instance.h"

#include "base/log.h"
#include "base/posix_io.h"
#include "platform/linux/xdg_dirs.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace mvr::platform {
namespace fs = std::filesystem;

namespace {

// Where the guard may live, in order: the session's runtime folder; without one, a folder of
// the user's under the temporary folder (local to this machine) and, should another account
// hold that name, one in the user's cache folder, where no one else can create names.
std::vector<fs::path> default_runtime_dirs(const std::string& identifier) {
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/') return {x};
    std::vector<fs::path> dirs{fs::path("/tmp") / ("mvr-runtime-" + std::to_string(getuid()))};
    if (auto cache = xdg::base("XDG_CACHE_HOME", ".cache")) {
        g_mkdir_with_parents(cache->c_str(), 0700);
        dirs.push_back(*cache / (identifier + "-runtime"));
    }
    return dirs;
}

// The folder must be the user's own and closed to everyone else; it is checked on a
// descriptor opened without following a link.
bool private_dir(const fs::path& dir) {
    ::mkdir(dir.c_str(), 0700);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
    ::close(fd);
    return ok;
}

// The candidate folders that pass the check above, in their order.
std::vector<fs::path> usable_dirs(const std::string& identifier, const SingleInstanceOptions& options) {
    std::vector<fs::path> usable;
    for (const auto& d :
         options.runtime_dir.empty() ? default_runtime_dirs(identifier) : std::vector<fs::path>{options.runtime_dir})
        if (private_dir(d)) usable.push_back(d);
    return usable;
}

fs::path lock_path_in(const fs::path& dir, const std::string& identifier) { return dir / (identifier + "-sim.lock"); }

// Whether an agent holds the guard in this folder.
bool guard_held_in(const fs::path& dir, const std::string& identifier) {
    int fd = ::open(lock_path_in(dir, identifier).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

// Not base's write_all: a send to a peer that has gone must fail, not raise SIGPIPE.
bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = posix::retry_on_eintr([&] { return ::send(fd, p, n, MSG_NOSIGNAL); });
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads exactly n bytes unless the peer stops, the deadline passes or an error occurs.
bool read_exact(int fd, char* p, size_t n, int timeout_ms) {
    while (n > 0) {
        // A signal during either call waits for the bytes again.
        const ssize_t got = posix::retry_on_eintr([&]() -> ssize_t {
            pollfd pfd{fd, POLLIN, 0};
            const int r = ::poll(&pfd, 1, timeout_ms);
            return r <= 0 ? r : ::recv(fd, p, n, 0);
        });
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool fill_addr(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

// One attempt to hand the launch to the agent; true once the whole text reached it. The
// confirmation is awaited for a while so that the agent acts before this launch ends, but a
// late one does not make this launch start a second agent.
bool try_hand_over(const fs::path& socket_path, const std::string& text) {
    sockaddr_un addr{};
    if (!fill_addr(socket_path, addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        char head[8];
        uint32_t kind = kHandOverKind, len = static_cast<uint32_t>(text.size());
        for (int i = 0; i < 4; ++i) {
            head[i] = static_cast<char>((kind >> (8 * i)) & 0xff);
            head[4 + i] = static_cast<char>((len >> (8 * i)) & 0xff);
        }
        char ack = 0;
        ok = send_all(fd, head, sizeof head) && send_all(fd, text.data(), text.size());
        if (ok) read_exact(fd, &ack, 1, 10000);
    }
    ::close(fd);
    return ok;
}

class LinuxSingleInstance final : public SingleInstance {
public:
    LinuxSingleInstance(int lock_fd, int listen_fd, fs::path socket_path)
        : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

    ~LinuxSingleInstance() override {
        stop_ = true;
        if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
            ::unlink(socket_path_.c_str());
        }
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }

    void listen(std::function<void(Launch)> cb) override {
        if (listen_fd_ < 0 || thread_.joinable()) return;
        callback_ = std::move(cb);
        thread_ = std::thread([this] { serve(); });
    }

private:
    struct Delivery {
        LinuxSingleInstance* self;
        Launch launch;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };

    static gboolean deliver(gpointer p) {
        auto d = *static_cast<std::shared_ptr<Delivery>*>(p);
        d->self->callback_(std::move(d->launch));
        std::lock_guard<std::mutex> lock(d->m);
        d->done = true;
        d->cv.notify_all();
        return G_SOURCE_REMOVE;
    }

    void serve() {
        while (!stop_) {
            pollfd pfd{listen_fd_, POLLIN, 0};
            int r = ::poll(&pfd, 1, 500);
            if (r <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            handle(fd);
            ::close(fd);
        }
    }

    void handle(int fd) {
        ucred cred{};
        socklen_t cl = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.uid != getuid()) {
            logs::get(logs::kLib)->warn("avvio di un altro utente rifiutato");
            return;
        }
        char head[8];
        if (!read_exact(fd, head, sizeof head, 2000)) return;
        uint32_t kind = 0, len = 0;
        for (int i = 0; i < 4; ++i) {
            kind |= static_cast<uint32_t>(static_cast<unsigned char>(head[i])) << (8 * i);
            len |= static_cast<uint32_t>(static_cast<unsigned char>(head[4 + i])) << (8 * i);
        }
        if (kind != kHandOverKind || len > kHandOverMaxBytes) return;
        std::string text(len, '\0');
        if (len > 0 && !read_exact(fd, text.data(), len, 2000)) return;
        auto d = std::make_shared<Delivery>();
        d->self = this;
        d->launch = decode_hand_over(text);
        g_idle_add_full(G_PRIORITY_DEFAULT, deliver, new std::shared_ptr<Delivery>(d),
                        [](gpointer p) { delete static_cast<std::shared_ptr<Delivery>*>(p); });
        {
            // Confirm once the callback ran; a stuck main loop still gets it later.
            std::unique_lock<std::mutex> lock(d->m);
            d->cv.wait_for(lock, std::chrono::seconds(10), [&] { return d->done; });
        }
        char ack = 'k';
        send_all(fd, &ack, 1);
    }

    int lock_fd_;
    int listen_fd_;
    fs::path socket_path_;
    std::function<void(Launch)> callback_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& identifier, const Launch& launch,
                                                        Outcome& outcome, const SingleInstanceOptions& options) {
    outcome = Outcome::Unguarded;
    std::vector<fs::path> usable = usable_dirs(identifier, options);
    if (usable.empty()) return nullptr;
    // The guard is taken in the first usable folder; an agent that took it in a later one
    // (when the first was another account's) is still the one that runs.
    fs::path dir = usable.front();
    for (size_t i = 1; i < usable.size(); ++i)
        if (guard_held_in(usable[i], identifier)) {
            dir = usable[i];
            break;
        }
    fs::path base = dir / (identifier + "-sim");
    fs::path lock_path = lock_path_in(dir, identifier);

    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return nullptr;
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        sockaddr_un addr{};
        if (!fill_addr(base, addr)) {
            ::close(lock_fd);
            return nullptr;
        }
        ::unlink(base.c_str());  // left by an agent that ended without cleaning up
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // No umask change around the bind: the guard may be taken again while other threads
        // create files, and the private folder already keeps everyone else out.
        bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (!bound || ::listen(fd, 8) != 0) {
            if (fd >= 0) ::close(fd);
            ::close(lock_fd);
            return nullptr;
        }
        ::chmod(base.c_str(), 0600);
        outcome = Outcome::First;
        return std::make_unique<LinuxSingleInstance>(lock_fd, fd, base);
    }
    ::close(lock_fd);

    // Another agent holds the guard; it may still be starting its listener.
    std::string text = encode_hand_over(launch);
    auto deadline = std::chrono::steady_clock::now() + options.retry_for;
    while (true) {
        if (try_hand_over(base, text)) {
            outcome = Outcome::HandedOver;
            return nullptr;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
}

std::optional<long> SingleInstance::holder(const std::string& identifier, const SingleInstanceOptions& options) {
    // The listener's credentials are those of the process that called listen().
    for (const auto& dir : usable_dirs(identifier, options)) {
        sockaddr_un addr{};
        if (!fill_addr(dir / (identifier + "-sim"), addr)) continue;
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::nullopt;
        std::optional<long> pid;
        ucred cred{};
        socklen_t cl = sizeof cred;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0 && cred.uid == getuid())
            pid = cred.pid;
        ::close(fd);
        if (pid) return pid;
    }
    return std::nullopt;
}

}  // namespace mvr::platform
