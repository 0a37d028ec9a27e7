// The guard is an exclusive lock on "<runtime>/<identifier>-sim.lock"; the agent listens on
// the Unix socket "<runtime>/<identifier>-sim", readable by the user alone. A hand-over is
// the data kind (4 bytes, little endian), the length (4 bytes, little endian) and the text;
// the agent answers one byte once its callback has run, and closes without it when its main
// loop did not run the callback in time.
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
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace mvr::platform {
namespace fs = std::filesystem;

namespace {

// A candidate folder, held open: every name in it is reached through the descriptor, so that
// neither a deep home nor a folder swapped at the path afterwards changes where the guard is.
struct GuardDir {
    posix::OwnedFd dir;
    int fd() const { return dir.get(); }
    // The name's path through this process's view of the descriptor: short whatever the
    // folder's own path, and fit for a socket address.
    std::string name(const std::string& leaf) const { return "/proc/self/fd/" + std::to_string(fd()) + "/" + leaf; }
};

// The folder, made when asked and missing, if it is the user's own and closed to everyone
// else; it is checked on a descriptor opened without following a link.
std::optional<GuardDir> open_private_dir(const fs::path& dir, bool create) {
    if (create) {
        g_mkdir_with_parents(dir.parent_path().c_str(), 0700);
        ::mkdir(dir.c_str(), 0700);
    }
    GuardDir d{posix::OwnedFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
    if (!d.dir.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(d.fd(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
        return std::nullopt;
    return d;
}

// Where the guard may live, in order: the session's runtime folder where it can be used; then
// (it is unset, another account's, open to others, not a folder; or it was for an agent
// started from a terminal or a job) a folder of the user's under the temporary folder (local
// to this machine) and, should another account hold that name, one in the user's cache
// folder, where no one else can create names. The guard is taken in the first usable one,
// but an agent that holds it in a later one is the one that runs.
std::vector<fs::path> candidate_dirs(const std::string& identifier, const SingleInstanceOptions& options) {
    if (!options.runtime_dir.empty()) return {options.runtime_dir};
    std::vector<fs::path> dirs;
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/' && open_private_dir(x, false))
        dirs.emplace_back(x);
    dirs.push_back(fs::path("/tmp") / ("mvr-runtime-" + std::to_string(getuid())));
    if (auto cache = xdg::base("XDG_CACHE_HOME", ".cache")) dirs.push_back(*cache / (identifier + "-runtime"));
    return dirs;
}

std::string lock_name(const std::string& identifier) { return identifier + "-sim.lock"; }
std::string socket_name(const std::string& identifier) { return identifier + "-sim"; }

// Whether an agent holds the guard in this folder.
bool guard_held_in(const GuardDir& dir, const std::string& identifier) {
    int fd = ::openat(dir.fd(), lock_name(identifier).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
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

bool fill_addr(const std::string& s, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

// How long the agent waits for its main loop to act on a launch, and how long a launch waits
// for the agent's word: longer, so that the agent's answer or its silence always comes first.
constexpr int kActWithinMs = 10000;
constexpr int kAwaitAnswerMs = kActWithinMs + 2000;

enum class Reach {
    None,       // nothing listens there (yet)
    Confirmed,  // the agent acted on the launch
    Silent,     // the agent took the text but did not act on it in time: its main loop is stuck
};

// One attempt to hand the launch to the agent. The confirmation is awaited so that the agent
// acts before this launch ends; its lack is told apart, since a launch the agent took must not
// start a second agent, and ending as if all went well would hide a stuck agent.
Reach try_hand_over(const std::string& socket_path, const std::string& text) {
    sockaddr_un addr{};
    if (!fill_addr(socket_path, addr)) return Reach::None;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Reach::None;
    Reach reach = Reach::None;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        char head[8];
        uint32_t kind = kHandOverKind, len = static_cast<uint32_t>(text.size());
        for (int i = 0; i < 4; ++i) {
            head[i] = static_cast<char>((kind >> (8 * i)) & 0xff);
            head[4 + i] = static_cast<char>((len >> (8 * i)) & 0xff);
        }
        char ack = 0;
        if (send_all(fd, head, sizeof head) && send_all(fd, text.data(), text.size()))
            reach = read_exact(fd, &ack, 1, kAwaitAnswerMs) && ack == 'k' ? Reach::Confirmed : Reach::Silent;
    }
    ::close(fd);
    return reach;
}

class LinuxSingleInstance final : public SingleInstance {
public:
    LinuxSingleInstance(GuardDir dir, int lock_fd, int listen_fd, std::string socket_name)
        : dir_(std::move(dir)), lock_fd_(lock_fd), listen_fd_(listen_fd), socket_name_(std::move(socket_name)) {}

    ~LinuxSingleInstance() override {
        stop_ = true;
        if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
            ::unlinkat(dir_.fd(), socket_name_.c_str(), 0);
        }
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }

    void listen(std::function<void(Launch)> cb) override {
        if (listen_fd_ < 0 || thread_.joinable()) return;
        callback_ = std::move(cb);
        thread_ = std::thread([this] { serve(); });
    }

    void mark_working() override { *working_ = true; }

private:
    struct Delivery {
        LinuxSingleInstance* self;
        Launch launch;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        int fd = -1;  // the launch's connection, while the listener still waits; -1 after
    };

    // The confirmation goes from here, right after the callback: an agent that ends because
    // of the launch still confirms it.
    static gboolean deliver(gpointer p) {
        auto d = *static_cast<std::shared_ptr<Delivery>*>(p);
        d->self->callback_(std::move(d->launch));
        std::lock_guard<std::mutex> lock(d->m);
        if (d->fd >= 0) {
            char ack = 'k';
            send_all(d->fd, &ack, 1);
        }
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
        if (kind == kWorkingQueryKind && len == 0) {
            answer_working(fd);
            return;
        }
        if (kind != kHandOverKind || len > kHandOverMaxBytes) return;
        std::string text(len, '\0');
        if (len > 0 && !read_exact(fd, text.data(), len, 2000)) return;
        auto d = std::make_shared<Delivery>();
        d->self = this;
        d->launch = decode_hand_over(text);
        d->fd = fd;
        g_idle_add_full(G_PRIORITY_DEFAULT, deliver, new std::shared_ptr<Delivery>(d),
                        [](gpointer p) { delete static_cast<std::shared_ptr<Delivery>*>(p); });
        // A stuck main loop still gets the launch later, but the launch is told that nothing
        // has come of it yet: the connection closes unconfirmed.
        std::unique_lock<std::mutex> lock(d->m);
        if (!d->cv.wait_for(lock, std::chrono::milliseconds(kActWithinMs), [&] { return d->done; })) {
            d->fd = -1;
            logs::get(logs::kLib)->warn("avvio successivo non servito: il ciclo principale non risponde");
        }
    }

    // The answer comes from the main loop, so that one whose loop is stuck gives none.
    struct Query {
        std::shared_ptr<std::atomic<bool>> working;  // outlives this object, as the idle may
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        int fd = -1;
    };

    static gboolean answer_from_main_loop(gpointer p) {
        auto q = *static_cast<std::shared_ptr<Query>*>(p);
        std::lock_guard<std::mutex> lock(q->m);
        if (q->fd >= 0) {
            char yes = *q->working ? 'y' : 'n';
            send_all(q->fd, &yes, 1);
        }
        q->done = true;
        q->cv.notify_all();
        return G_SOURCE_REMOVE;
    }

    void answer_working(int fd) {
        auto q = std::make_shared<Query>();
        q->working = working_;
        q->fd = fd;
        g_idle_add_full(G_PRIORITY_DEFAULT, answer_from_main_loop, new std::shared_ptr<Query>(q),
                        [](gpointer p) { delete static_cast<std::shared_ptr<Query>*>(p); });
        std::unique_lock<std::mutex> lock(q->m);
        if (!q->cv.wait_for(lock, std::chrono::milliseconds(kActWithinMs), [&] { return q->done; })) q->fd = -1;
    }

    GuardDir dir_;
    int lock_fd_;
    int listen_fd_;
    std::string socket_name_;
    std::function<void(Launch)> callback_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::shared_ptr<std::atomic<bool>> working_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& identifier, const Launch& launch,
                                                        Outcome& outcome, const SingleInstanceOptions& options) {
    outcome = Outcome::Unguarded;
    const std::vector<fs::path> candidates = candidate_dirs(identifier, options);
    // The guard is taken in the first folder that can be used (made where it is missing); an
    // agent that took it in a later one (when the first was another account's) is still the
    // one that runs.
    std::optional<GuardDir> dir;
    size_t first = 0;
    while (first < candidates.size() && !(dir = open_private_dir(candidates[first], true))) ++first;
    for (size_t i = first + 1; dir && i < candidates.size(); ++i)
        if (auto later = open_private_dir(candidates[i], false); later && guard_held_in(*later, identifier)) {
            dir = std::move(later);
            break;
        }
    if (!dir) return nullptr;
    const std::string sock = socket_name(identifier);

    int lock_fd = ::openat(dir->fd(), lock_name(identifier).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return nullptr;
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        sockaddr_un addr{};
        if (!fill_addr(dir->name(sock), addr)) {
            ::close(lock_fd);
            return nullptr;
        }
        ::unlinkat(dir->fd(), sock.c_str(), 0);  // left by an agent that ended without cleaning up
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // No umask change around the bind: the guard may be taken again while other threads
        // create files, and the private folder already keeps everyone else out.
        bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (!bound || ::listen(fd, 8) != 0) {
            if (fd >= 0) ::close(fd);
            ::close(lock_fd);
            return nullptr;
        }
        ::fchmodat(dir->fd(), sock.c_str(), 0600, 0);
        outcome = Outcome::First;
        return std::make_unique<LinuxSingleInstance>(std::move(*dir), lock_fd, fd, sock);
    }
    ::close(lock_fd);

    // Another agent holds the guard; it may still be starting its listener.
    std::string text = encode_hand_over(launch);
    auto deadline = std::chrono::steady_clock::now() + options.retry_for;
    while (true) {
        switch (try_hand_over(dir->name(sock), text)) {
            case Reach::Confirmed: outcome = Outcome::HandedOver; return nullptr;
            case Reach::Silent: outcome = Outcome::NoAnswer; return nullptr;
            case Reach::None: break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
}

std::optional<bool> SingleInstance::ask_working(const std::string& identifier, long pid,
                                                std::chrono::milliseconds bound, const SingleInstanceOptions& options) {
    for (const auto& c : candidate_dirs(identifier, options)) {
        auto dir = open_private_dir(c, false);
        sockaddr_un addr{};
        if (!dir || !fill_addr(dir->name(socket_name(identifier)), addr)) continue;
        posix::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) return std::nullopt;
        ucred cred{};
        socklen_t cl = sizeof cred;
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0)
            continue;
        if (cred.uid != getuid() || cred.pid != pid) return std::nullopt;
        char head[8] = {};
        for (int i = 0; i < 4; ++i) head[i] = static_cast<char>((kWorkingQueryKind >> (8 * i)) & 0xff);
        char answer = 0;
        if (!send_all(fd.get(), head, sizeof head) ||
            !read_exact(fd.get(), &answer, 1, static_cast<int>(bound.count())))
            return std::nullopt;
        return answer == 'y';
    }
    return std::nullopt;
}

std::optional<long> SingleInstance::holder(const std::string& identifier, const SingleInstanceOptions& options) {
    // The listener's credentials are those of the process that called listen().
    for (const auto& c : candidate_dirs(identifier, options)) {
        auto dir = open_private_dir(c, false);
        sockaddr_un addr{};
        if (!dir || !fill_addr(dir->name(socket_name(identifier)), addr)) continue;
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
