// Mirror cycles against a loopback HTTPS backend, side by side with floors doing the same work:
//   - first cycle over 20 files of 16 MiB and over 2,000 files of 64 KiB vs mvr_bench_floor
//     (bench/floor.cpp): libcurl, OpenSSL and SQLite receiving, hashing, writing and
//     committing each file in turn; printed beside them, curl fetching the same files in one
//     process (with `openssl dgst -sha256` of the same bytes for the large ones), and curl +
//     2,000 single-row SQLite commits timed apart for the small ones;
//   - the parts of both (receive, hash, write, commit), ours from the timing wrappers below;
//   - second cycle over 10,000 settled files (per file, on one processor of those given) vs
//     the same look-up and `stat` of each file in plain C (bench/settled_floor.c);
//   - sha256_file_hex on 512 MiB vs openssl dgst -sha256 and sha256sum;
//   - cycles over 5,000 standing clashes of 1 MiB, with and without the clashes' digests kept
//     (only when asked for: "clashes");
//   - peak memory of each run.
// Each figure is printed as the median, least and most of its rounds, each ratio as ours over
// the floor's time in the same round; which side goes first alternates from round to round.
// The backend runs in a child process so that its buffers do not count in our peak memory.
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "http/http_client.h"

#include <openssl/evp.h>
#include "session/app_state.h"
#include "session/mirror_cycle.h"
#include "session/notifications.h"
#include "settled_floor.h"
#include "support/backend_stub.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Our time by part: the engine's calls to the digest, to the file system and to SQLite are
// wrapped at link time (bench/CMakeLists.txt) and add their clock time and their thread's
// processor time here while a measured cycle runs. Hashing of a large body runs on a thread
// of its own, beside the receiving one: its clock time on the receiving thread is counted
// apart, as that is what adds to the cycle. On a loaded machine, or with fewer processors
// than busy threads, the clock time of a call includes waits for a processor; the
// processor time does not.
namespace parts {
struct Part {
    std::atomic<std::int64_t> ns{0}, cpu_ns{0};
};
std::atomic<bool> counting{false};
Part hash, write, store;
std::atomic<std::int64_t> hash_here_ns{0};
std::thread::id receiving_thread;

std::int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void reset() {
    for (Part* p : {&hash, &write, &store}) p->ns = p->cpu_ns = 0;
    hash_here_ns = 0;
    receiving_thread = std::this_thread::get_id();
}

template <typename F>
auto timed(Part& into, F call) {
    if (!counting.load(std::memory_order_relaxed)) return call();
    const std::int64_t c0 = thread_cpu_ns();
    const auto t0 = Clock::now();
    auto r = call();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    into.cpu_ns += thread_cpu_ns() - c0;
    into.ns += ns;
    if (&into == &hash && std::this_thread::get_id() == receiving_thread) hash_here_ns += ns;
    return r;
}
}  // namespace parts

// NOLINTBEGIN(bugprone-reserved-identifier): the linker's names for the wrapped calls.
extern "C" {
int __real_EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t n);
ssize_t __real_write(int fd, const void* data, size_t n);
int __real_openat(int dir, const char* path, int flags, ...);
int __real_mkdirat(int dir, const char* path, mode_t mode);
int __real_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags);
int __real_close(int fd);
int __real_sqlite3_step(sqlite3_stmt* st);
int __real_sqlite3_exec(sqlite3* db, const char* sql, int (*cb)(void*, int, char**, char**), void* arg, char** err);

int __wrap_EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t n) {
    return parts::timed(parts::hash, [&] { return __real_EVP_DigestUpdate(ctx, data, n); });
}
ssize_t __wrap_write(int fd, const void* data, size_t n) {
    return parts::timed(parts::write, [&] { return __real_write(fd, data, n); });
}
int __wrap_openat(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, unsigned int));
        va_end(ap);
    }
    return parts::timed(parts::write, [&] { return __real_openat(dir, path, flags, mode); });
}
int __wrap_mkdirat(int dir, const char* path, mode_t mode) {
    return parts::timed(parts::write, [&] { return __real_mkdirat(dir, path, mode); });
}
int __wrap_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    return parts::timed(parts::write, [&] { return __real_renameat2(from_dir, from, to_dir, to, flags); });
}
int __wrap_close(int fd) {
    return parts::timed(parts::write, [&] { return __real_close(fd); });
}
int __wrap_sqlite3_step(sqlite3_stmt* st) {
    return parts::timed(parts::store, [&] { return __real_sqlite3_step(st); });
}
int __wrap_sqlite3_exec(sqlite3* db, const char* sql, int (*cb)(void*, int, char**, char**), void* arg, char** err) {
    return parts::timed(parts::store, [&] { return __real_sqlite3_exec(db, sql, cb, arg, err); });
}
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

// "<prefix><n>" (appended, not concatenated: a GCC 12 warning misfires on the other form).
std::string numbered(const char* prefix, size_t n) {
    std::string out(prefix);
    out += std::to_string(n);
    return out;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The folder the benchmark writes into: MVR_BENCH_DIR when set (made when missing), else the
// system's temporary folder. Each part works in a fresh folder of its own there, removed after.
fs::path bench_root() {
    const char* dir = std::getenv("MVR_BENCH_DIR");
    if (!dir || !*dir) return fs::temp_directory_path();
    fs::create_directories(dir);
    return fs::absolute(dir);
}

class WorkDir {
public:
    WorkDir() {
        std::string name = (bench_root() / "mvr-bench-XXXXXX").string();
        if (!mkdtemp(name.data())) {
            std::cerr << "cannot make a folder in " << bench_root() << ": " << std::strerror(errno) << "\n";
            std::exit(2);
        }
        path_ = name;
    }
    ~WorkDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    fs::path operator/(const std::string& p) const { return path_ / p; }

private:
    fs::path path_;
};

// The least, the median and the most of a figure's rounds.
struct Spread {
    double min = 0, median = 0, max = 0;
};
Spread spread_of(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return {v.front(), n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}
template <typename R, typename F>
Spread spread_of(const std::vector<R>& runs, F figure) {
    std::vector<double> v;
    for (const R& r : runs) v.push_back(figure(r));
    return spread_of(std::move(v));
}
// Ours over the floor's, round by round.
template <typename A, typename B, typename FA, typename FB>
Spread ratio_of(const std::vector<A>& ours, FA of_ours, const std::vector<B>& floor, FB of_floor) {
    std::vector<double> v;
    for (size_t i = 0; i < ours.size() && i < floor.size(); ++i) v.push_back(of_ours(ours[i]) / of_floor(floor[i]));
    return spread_of(std::move(v));
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}
double timeval_seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}
// User and system time of a rusage record.
double rusage_seconds(const rusage& ru) { return timeval_seconds(ru.ru_utime) + timeval_seconds(ru.ru_stime); }
double cpu_seconds_self() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return rusage_seconds(ru);
}

struct Scenario {
    std::string name;
    int files;
    size_t size;
};

// The backend of one scenario in a child process: every file shares one content (the paths
// differ), pages of 500 items. Answers the port and an access token.
struct Backend {
    pid_t pid = -1;
    int port = 0;
    std::string token;
    std::string sha256;  // of every file's content
    std::vector<std::string> urls;
    std::vector<std::string> paths;  // each url's suggested local path
    int stop_fd = -1;
};

std::string uuid_text(int prefix, int n) {
    char id[40];
    std::snprintf(id, sizeof id, "%08d-0000-4000-8000-%012d", prefix, n);
    return id;
}

// The loopback backend: the jobs mirror in pages of 500 items, an empty outputs mirror and
// the files, all from memory, on one keep-alive HTTPS server with Nagle off.
[[noreturn]] void serve(const Scenario& sc, int up_fd, int down_fd) {
    const std::string keys = mvr::test::test_keys_dir();
    httplib::SSLServer srv((keys + "/server.pem").c_str(), (keys + "/server.key").c_str());
    srv.set_tcp_nodelay(true);
    srv.set_keep_alive_max_count(1000000);
    srv.set_keep_alive_timeout(120);
    const std::string content(sc.size, 'm');
    const std::string digest = mvr::test::BackendStub::sha256_hex(content);
    const int port = srv.bind_to_any_port("127.0.0.1");
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    const std::string token = "bench-token";
    const int per_page = 500;
    std::vector<std::string> pages;
    std::string lines = std::to_string(port) + "\n" + token + "\n" + digest + "\n";
    for (int p = 0; p * per_page < sc.files; ++p) {
        nlohmann::json items = nlohmann::json::array();
        for (int i = p * per_page; i < std::min(sc.files, (p + 1) * per_page); ++i) {
            const std::string job = "J-" + std::to_string(i / 10);
            const std::string url = base + "/files/" + std::to_string(i);
            const std::string path = "Lab/2026/12/" + job + "/f" + std::to_string(i) + ".stl";
            lines += url + "\t" + path + "\n";
            items.push_back({{"file_id", uuid_text(0, i)},
                             {"job_id", uuid_text(1, i / 10)},
                             {"suggested_local_path", path},
                             {"job_item_codice", job},
                             {"form_nome", "Corona"},
                             {"filename", "f" + std::to_string(i) + ".stl"},
                             {"kind", "stl"},
                             {"url", url},
                             {"size_bytes", static_cast<std::int64_t>(content.size())},
                             {"sha256", digest},
                             {"job_item_stato", "in_lavorazione"},
                             {"file_created_at", "2026-12-01T10:00:00+00:00"}});
        }
        nlohmann::json page{{"items", std::move(items)}};
        page["next_cursor"] =
            (p + 1) * per_page < sc.files ? nlohmann::json("p" + std::to_string(p + 1)) : nlohmann::json(nullptr);
        pages.push_back(page.dump());
    }
    const std::string bearer = "Bearer " + token;
    srv.Get("/api/v1/integrations/outbound/jobs/mirror", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Authorization") != bearer) {
            res.status = 401;
            return;
        }
        size_t index = 0;
        if (req.has_param("cursor")) index = std::stoul(req.get_param_value("cursor").substr(1));
        res.set_content(index < pages.size() ? pages[index] : std::string(R"({"items":[],"next_cursor":null})"),
                        "application/json");
    });
    srv.Get("/api/v1/integrations/outbound/outputs/mirror", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"items":[],"next_cursor":null})", "application/json");
    });
    srv.Get(R"(/files/(\d+))", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(content.size(), "application/octet-stream",
                                 [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                     sink.write(content.data() + offset, std::min<size_t>(length, 1 << 20));
                                     return true;
                                 });
    });
    std::thread stopper([&] {
        char c;
        while (read(down_fd, &c, 1) > 0) {
        }
        srv.stop();
    });
    lines += "end\n";
    if (write(up_fd, lines.data(), lines.size()) < 0) _exit(3);
    close(up_fd);
    srv.listen_after_bind();
    stopper.join();
    _exit(0);
}

Backend start_backend(const Scenario& sc) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) std::exit(2);
    pid_t pid = fork();
    if (pid == 0) {
        close(up[0]);
        close(down[1]);
        // The processors this benchmark may use (all, or those taskset gave it) but the first,
        // where the settled cycle runs; with only one, that one.
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1) {
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &set)) {
                    CPU_CLR(c, &set);
                    break;
                }
            sched_setaffinity(0, sizeof set, &set);
        }
        serve(sc, up[1], down[0]);
    }
    close(up[1]);
    close(down[0]);
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(up[0], buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        if (text.size() >= 4 && text.compare(text.size() - 4, 4, "end\n") == 0) break;
    }
    close(up[0]);
    Backend b;
    b.pid = pid;
    b.stop_fd = down[1];
    size_t pos = 0;
    auto next_line = [&] {
        size_t e = text.find('\n', pos);
        std::string l = text.substr(pos, e - pos);
        pos = e + 1;
        return l;
    };
    b.port = std::stoi(next_line());
    b.token = next_line();
    b.sha256 = next_line();
    for (std::string l = next_line(); l != "end"; l = next_line()) {
        const size_t tab = l.find('\t');
        b.urls.push_back(l.substr(0, tab));
        b.paths.push_back(l.substr(tab + 1));
    }
    return b;
}

void stop_backend(Backend& b) {
    close(b.stop_fd);
    int st = 0;
    waitpid(b.pid, &st, 0);
}

std::unique_ptr<mvr::AppState> make_state(const fs::path& home, const Backend& b) {
    mvr::AppStateOptions opts;
    opts.api_base = "https://127.0.0.1:" + std::to_string(b.port) + "/api/v1";
    auto built = mvr::build_app_state(home, opts);
    if (!built.ok()) {
        std::cerr << "state: " << mvr::app_error_message(built.error()) << "\n";
        std::exit(2);
    }
    auto state = std::move(built).value();
    mvr::Session s;
    s.access_token = b.token;
    s.me.email = "bench@example.com";
    s.expires_at = state->now_unix() + 86400;
    state->signin.lock()->session = s;
    return state;
}

struct CycleRun {
    double seconds;
    double cpu_seconds;
    long peak_kib;
    std::uint64_t downloaded;
    // parts::, in seconds: clock time, and processor time of the same calls
    double hash = 0, hash_here = 0, write = 0, store = 0;
    double hash_cpu = 0, write_cpu = 0, store_cpu = 0;
};

// `by_part`: time the wrapped calls too. Each timed call costs two more system calls (the
// thread's processor clock), so the settled cycle, whose parts are not printed, goes without.
CycleRun timed_cycle(mvr::AppState& state, bool by_part = true) {
    reset_peak_rss();
    const double cpu0 = cpu_seconds_self();
    parts::reset();
    parts::counting = by_part;
    const auto t0 = Clock::now();
    auto r = mvr::run_mirror_cycle(state);
    const double s = seconds_since(t0);
    parts::counting = false;
    if (!r.ok()) {
        std::cerr << "cycle: " << mvr::app_error_message(r.error()) << "\n";
        std::exit(2);
    }
    return {s,
            cpu_seconds_self() - cpu0,
            peak_rss_kib(),
            r->downloaded,
            static_cast<double>(parts::hash.ns) / 1e9,
            static_cast<double>(parts::hash_here_ns) / 1e9,
            static_cast<double>(parts::write.ns) / 1e9,
            static_cast<double>(parts::store.ns) / 1e9,
            static_cast<double>(parts::hash.cpu_ns) / 1e9,
            static_cast<double>(parts::write.cpu_ns) / 1e9,
            static_cast<double>(parts::store.cpu_ns) / 1e9};
}

struct ChildRun {
    double seconds;
    long peak_kib;
    double cpu_seconds;
};

// Runs a command to its end; its output goes to `out` when given, else nowhere.
ChildRun run_command(const std::vector<std::string>& argv, std::string* out = nullptr) {
    int pipe_fds[2] = {-1, -1};
    if (out && pipe(pipe_fds) != 0) std::exit(2);
    const auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        int to = out ? pipe_fds[1] : open("/dev/null", O_WRONLY);
        dup2(to, 1);
        execvp(a[0], a.data());
        _exit(127);
    }
    if (out) {
        close(pipe_fds[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
        close(pipe_fds[0]);
    }
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    const double s = seconds_since(t0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        std::cerr << argv[0] << " failed\n";
        std::exit(2);
    }
    return {s, ru.ru_maxrss, rusage_seconds(ru)};
}

ChildRun curl_fetch(const Backend& b, const fs::path& dir, const std::string& ca) {
    fs::create_directories(dir);
    const fs::path cfg = dir / "curl.cfg";
    {
        std::ofstream out(cfg);
        for (size_t i = 0; i < b.urls.size(); ++i) {
            std::string target = (dir / numbered("f", i)).string();
            out << "url = \"" << b.urls[i] << "\"\n";
            out << "output = \"" << target << "\"\n";
        }
    }
    return run_command({"curl", "-s", "--fail", "--http1.1", "--cacert", ca, "-K", cfg.string()});
}

double sqlite_commits(const fs::path& dir, int n) {
    sqlite3* db = nullptr;
    sqlite3_open((dir / "floor.db").c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS synced_files (file_id TEXT PRIMARY KEY, local_path TEXT NOT NULL, "
                 "sha256 TEXT NOT NULL, outcome TEXT NOT NULL, updated_at TEXT NOT NULL)",
                 nullptr, nullptr, nullptr);
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO synced_files VALUES (?1, ?2, ?3, ?4, ?5)", -1, &st, nullptr);
        const std::string id = "id-" + std::to_string(i);
        const std::string path = (dir / ("Lab/J/f" + std::to_string(i))).string();
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, std::string(64, 'a').c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 4, "downloaded", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 5, "2026-01-01T00:00:00.123456+00:00", -1, SQLITE_STATIC);
        sqlite3_step(st);
        sqlite3_finalize(st);
    }
    const double s = seconds_since(t0);
    sqlite3_close(db);
    return s;
}

template <typename F>
auto median_of(int n, F f) {
    std::vector<decltype(f())> runs;
    for (int i = 0; i < n; ++i) runs.push_back(f());
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
    return runs[runs.size() / 2];
}

template <typename R>
R median_run(std::vector<R> runs) {
    std::sort(runs.begin(), runs.end(), [](const R& a, const R& b) { return a.seconds < b.seconds; });
    return runs[runs.size() / 2];
}

void row(const std::string& what, const std::string& ours, const std::string& base, const std::string& ratio,
         const std::string& goal, const std::string& peak) {
    std::printf("| %-44s | %-26s | %-46s | %-18s | %-8s | %-11s |\n", what.c_str(), ours.c_str(), base.c_str(),
                ratio.c_str(), goal.c_str(), peak.c_str());
}
// "median (least-most)"
std::string fmt_s(const Spread& s) {
    char b[96];
    std::snprintf(b, sizeof b, "%.3f s (%.3f-%.3f)", s.median, s.min, s.max);
    return b;
}
std::string fmt_us(const Spread& s) {
    char b[96];
    std::snprintf(b, sizeof b, "%.1f us (%.1f-%.1f)", s.median, s.min, s.max);
    return b;
}
std::string fmt_x(const Spread& s) {
    char b[96];
    std::snprintf(b, sizeof b, "%.2fx (%.2f-%.2f)", s.median, s.min, s.max);
    return b;
}
std::string fmt_mib(long kib) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f MiB", static_cast<double>(kib) / 1024.0);
    return b;
}
// The figure as one line for scripts: ours over the floor's time, median, least and most.
void bench_line(const char* name, const Spread& ratio) {
    std::printf("bench: %s ratio %.3f min %.3f max %.3f\n", name, ratio.median, ratio.min, ratio.max);
}

// The floor program's run (bench/floor.cpp) over the scenario's files, into `dir`.
struct FloorRun {
    double seconds = 0, receive = 0, hash = 0, write = 0, commit = 0;
    double cpu = 0, hash_cpu = 0, write_cpu = 0, commit_cpu = 0;  // processor time
};

FloorRun floor_program(const Backend& b, const fs::path& dir, const std::string& ca) {
    fs::create_directories(dir);
    const fs::path list = dir / "floor.list";
    {
        std::ofstream out(list);
        for (size_t i = 0; i < b.urls.size(); ++i) out << b.urls[i] << '\t' << b.paths[i] << '\t' << b.sha256 << '\n';
    }
    const std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / "mvr_bench_floor").string();
    std::string text;
    run_command({program, ca, list.string(), (dir / "tree").string()}, &text);
    FloorRun r;
    if (std::sscanf(text.c_str(),
                    "floor %lf receive %lf hash %lf write %lf commit %lf cpu %lf hash %lf write %lf commit %lf",
                    &r.seconds, &r.receive, &r.hash, &r.write, &r.commit, &r.cpu, &r.hash_cpu, &r.write_cpu,
                    &r.commit_cpu) != 9) {
        std::cerr << "mvr_bench_floor: " << text << "\n";
        std::exit(2);
    }
    return r;
}

// The large files' floor: curl writing the files, then `openssl dgst -sha256` of them.
struct ToolsRun {
    double seconds = 0, curl = 0, openssl = 0;
};

ToolsRun curl_and_openssl(const Backend& b, const fs::path& dir, const std::string& ca) {
    ToolsRun r;
    r.curl = curl_fetch(b, dir, ca).seconds;
    std::vector<std::string> argv{"openssl", "dgst", "-sha256"};
    for (size_t i = 0; i < b.urls.size(); ++i) argv.push_back((dir / numbered("f", i)).string());
    r.openssl = run_command(argv).seconds;
    r.seconds = r.curl + r.openssl;
    return r;
}

// Clock time of each part (processor time of the same calls in brackets).
void print_parts(const std::string& name, const CycleRun& ours, const FloorRun& floor) {
    std::printf(
        "  parts of %s, ours:  receive and the rest %.3f s [%.3f], hash %.3f s [%.3f] (%.3f s of it on the "
        "receiving thread), write %.3f s [%.3f], store (SQLite) %.3f s [%.3f]; total %.3f s [%.3f]\n",
        name.c_str(), ours.seconds - ours.hash_here - ours.write - ours.store,
        ours.cpu_seconds - ours.hash_cpu - ours.write_cpu - ours.store_cpu, ours.hash, ours.hash_cpu, ours.hash_here,
        ours.write, ours.write_cpu, ours.store, ours.store_cpu, ours.seconds, ours.cpu_seconds);
    std::printf(
        "  parts of %s, floor: receive %.3f s [%.3f], hash %.3f s [%.3f], write %.3f s [%.3f], commit %.3f s "
        "[%.3f]; total %.3f s [%.3f]\n",
        name.c_str(), floor.receive, floor.cpu - floor.hash_cpu - floor.write_cpu - floor.commit_cpu, floor.hash,
        floor.hash_cpu, floor.write, floor.write_cpu, floor.commit, floor.commit_cpu, floor.seconds, floor.cpu);
}

// Why the raw_syscalls:sys_enter tracepoint's id cannot be read, from where tracefs would be.
std::string tracepoint_missing() {
    for (const std::string at : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
        struct stat st {};
        const std::string events = at + "/events";
        if (::stat(events.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            return "cannot reach " + events + ": " + std::strerror(errno);
        }
        const std::string id = events + "/raw_syscalls/sys_enter/id";
        if (::stat(id.c_str(), &st) != 0 && errno == ENOENT) return "the kernel has no raw_syscalls tracepoint";
        const int fd = ::open(id.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return "cannot read " + id + ": " + std::strerror(errno);
        ::close(fd);
        return "cannot read a number from " + id;
    }
    return "tracing not mounted at /sys/kernel/tracing (nor at /sys/kernel/debug/tracing)";
}

// System calls made by this thread and the threads it starts while counting, from the
// raw_syscalls:sys_enter tracepoint (tracefs for its id, then root, CAP_PERFMON or
// kernel.perf_event_paranoid -1 to open it); when it cannot be opened, why_not() says what
// is missing.
class SyscallCounter {
public:
    SyscallCounter() {
        long long id = -1;
        for (const char* f : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                              "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
            std::ifstream in(f);
            if (in >> id) break;
        }
        if (id < 0) {
            why_not_ = tracepoint_missing();
            return;
        }
        perf_event_attr a{};
        a.type = PERF_TYPE_TRACEPOINT;
        a.size = sizeof a;
        a.config = static_cast<std::uint64_t>(id);
        a.disabled = 1;
        a.inherit = 1;
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
        if (fd_ < 0) {
            const int err = errno;
            std::string paranoid = "unknown";
            std::ifstream("/proc/sys/kernel/perf_event_paranoid") >> paranoid;
            why_not_ = std::string("perf_event_open of the tracepoint: ") + std::strerror(err) + " (uid " +
                       std::to_string(geteuid()) + ", kernel.perf_event_paranoid " + paranoid + ")";
        }
    }
    ~SyscallCounter() {
        if (fd_ >= 0) close(fd_);
    }
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;
    bool usable() const { return fd_ >= 0; }
    const std::string& why_not() const { return why_not_; }
    void start() {
        ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
        ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
    std::uint64_t stop() {
        ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
        std::uint64_t n = 0;
        if (read(fd_, &n, sizeof n) != sizeof n) return 0;
        return n;
    }

private:
    int fd_ = -1;
    std::string why_not_;
};

// A first cycle over the scenario's files. Its goal is judged against the floor program,
// which receives, hashes, writes and commits each file as ours does (a commit per file takes
// SQLite's fdatasyncs); the plain tools are printed beside it for reference.
void first_cycle(const Scenario& sc, const std::string& ca, bool small_files, const char* name, const std::string& goal,
                 int repeats) {
    Backend b = start_backend(sc);
    WorkDir work;
    std::vector<CycleRun> ours_runs;
    std::vector<ChildRun> curl_runs;
    std::vector<FloorRun> floor_runs;
    std::vector<ToolsRun> tools_runs;
    for (int n = 0; n < repeats; ++n) {
        const auto ours = [&] {
            const fs::path home = work / ("home" + std::to_string(n));
            auto state = make_state(home, b);
            auto r = timed_cycle(*state);
            if (r.downloaded != static_cast<std::uint64_t>(sc.files)) {
                std::cerr << "downloaded " << r.downloaded << " of " << sc.files << "\n";
                std::exit(2);
            }
            state.reset();
            fs::remove_all(home);
            ours_runs.push_back(r);
        };
        const auto floors = [&] {
            const fs::path dir = work / ("floor" + std::to_string(n));
            floor_runs.push_back(floor_program(b, dir, ca));
            fs::remove_all(dir);
            if (!small_files) {
                tools_runs.push_back(curl_and_openssl(b, dir, ca));
                fs::remove_all(dir);
            }
            curl_runs.push_back(curl_fetch(b, dir, ca));
            fs::remove_all(dir);
        };
        // Ours and the floors take turns, the first of a round alternating, so that a change of
        // the machine's load, or the write-back of the files just written, meets both alike.
        if (n % 2 == 0) {
            ours();
            floors();
        } else {
            floors();
            ours();
        }
    }
    const auto secs = [](const auto& r) { return r.seconds; };
    const Spread ours = spread_of(ours_runs, secs);
    const Spread to_floor = ratio_of(ours_runs, secs, floor_runs, secs);
    const auto median_ours = median_run(ours_runs);
    row("first cycle, " + sc.name, fmt_s(ours), fmt_s(spread_of(floor_runs, secs)) + " floor program", fmt_x(to_floor),
        goal, fmt_mib(median_ours.peak_kib));
    if (small_files) {
        // The floor used before: curl, and as many commits into a store of their own, apart.
        const fs::path dir = work / "commits";
        fs::create_directories(dir);
        const double commits = sqlite_commits(dir, sc.files);
        const auto with_commits = [&](const ChildRun& r) { return r.seconds + commits; };
        row("  the same, against curl + commits apart", fmt_s(ours), fmt_s(spread_of(curl_runs, with_commits)),
            fmt_x(ratio_of(ours_runs, secs, curl_runs, with_commits)), "-", "");
        std::printf("  earlier floor's parts for %s: curl %s, %d single-row commits %.3f s (once)\n", sc.name.c_str(),
                    fmt_s(spread_of(curl_runs, secs)).c_str(), sc.files, commits);
    } else {
        row("  the same, against curl + openssl dgst", fmt_s(ours), fmt_s(spread_of(tools_runs, secs)),
            fmt_x(ratio_of(ours_runs, secs, tools_runs, secs)), "-", "");
        row("  the same, against curl alone", fmt_s(ours), fmt_s(spread_of(curl_runs, secs)),
            fmt_x(ratio_of(ours_runs, secs, curl_runs, secs)), "-", "");
        std::printf("  curl + openssl for %s: curl receiving and writing %s, openssl dgst %s\n", sc.name.c_str(),
                    fmt_s(spread_of(tools_runs, [](const ToolsRun& r) { return r.curl; })).c_str(),
                    fmt_s(spread_of(tools_runs, [](const ToolsRun& r) { return r.openssl; })).c_str());
    }
    print_parts(sc.name, median_ours, median_run(floor_runs));
    // One more first cycle of each, counted apart so that the counting does not weigh on the
    // times above; the program's state is made while counting, so its threads are counted too.
    SyscallCounter calls;
    if (calls.usable()) {
        const fs::path home = work / "home-counted";
        calls.start();
        {
            auto state = make_state(home, b);
            timed_cycle(*state, false);
        }
        const std::uint64_t n = calls.stop();
        fs::remove_all(home);
        const fs::path dir = work / "floor-counted";
        calls.start();
        floor_program(b, dir, ca);
        const std::uint64_t m = calls.stop();
        fs::remove_all(dir);
        std::printf(
            "  system calls per file of %s: ours %.1f (%llu, pages included), floor program %.1f (%llu, its "
            "start included)\n",
            sc.name.c_str(), static_cast<double>(n) / sc.files, static_cast<unsigned long long>(n),
            static_cast<double>(m) / sc.files, static_cast<unsigned long long>(m));
    } else {
        std::printf("  system calls per file of %s: not counted (%s)\n", sc.name.c_str(), calls.why_not().c_str());
    }
    const auto cpu = [](const auto& r) { return r.cpu_seconds; };
    std::printf("  processor time of %s: ours %s, floor program %s, curl %s; peak memory of curl %s\n", sc.name.c_str(),
                fmt_s(spread_of(ours_runs, cpu)).c_str(),
                fmt_s(spread_of(floor_runs, [](const FloorRun& r) { return r.cpu; })).c_str(),
                fmt_s(spread_of(curl_runs, cpu)).c_str(), fmt_mib(median_run(curl_runs).peak_kib).c_str());
    bench_line(name, to_floor);
    stop_backend(b);
}

// Where the time of a first cycle goes: the shared client alone, with SHA-256, and with
// SHA-256 and the file writes.
void breakdown(const Scenario& sc, int repeats) {
    Backend b = start_backend(sc);
    WorkDir work;
    {
        // The floor that hashing sets: SHA-256 of as many bytes from memory, on one thread.
        const std::string body(sc.size, 'm');
        struct Run {
            double seconds;
        };
        auto r = median_of(repeats, [&] {
            const auto t0 = Clock::now();
            for (int i = 0; i < sc.files; ++i) (void)mvr::test::BackendStub::sha256_hex(body);
            return Run{seconds_since(t0)};
        });
        std::printf("  breakdown for %s, sha256 of the bytes from memory: %.3f s\n", sc.name.c_str(), r.seconds);
    }
    auto client = mvr::HttpClient::create().value();
    for (int mode = 0; mode < 3; ++mode) {
        struct Run {
            double seconds;
        };
        auto r = median_of(repeats, [&] {
            const auto t0 = Clock::now();
            for (size_t i = 0; i < b.urls.size(); ++i) {
                EVP_MD_CTX* md = EVP_MD_CTX_new();
                EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
                FILE* f = mode == 2 ? std::fopen((work / numbered("f", i)).c_str(), "wb") : nullptr;
                mvr::StreamHandlers h;
                h.on_response = [](int, std::optional<std::int64_t>) { return true; };
                h.on_chunk = [&](std::string_view c) {
                    if (mode >= 1) EVP_DigestUpdate(md, c.data(), c.size());
                    if (f) std::fwrite(c.data(), 1, c.size(), f);
                    return true;
                };
                (void)client->stream_get(b.urls[i], h);
                if (f) std::fclose(f);
                EVP_MD_CTX_free(md);
            }
            return Run{seconds_since(t0)};
        });
        const char* names[] = {"client only", "client + sha256", "client + sha256 + write"};
        std::printf("  breakdown for %s, %s: %.3f s\n", sc.name.c_str(), names[mode], r.seconds);
    }
    stop_backend(b);
}

// The measured settled cycles, apart so that a profiler can collect them alone
// (valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*settled_cycle*').
__attribute__((noinline)) CycleRun settled_cycle(mvr::AppState& state) { return timed_cycle(state, false); }

// The settled cycle's floor over the same files: clock and this thread's processor time.
struct FloorPass {
    double seconds, cpu_seconds;
};

void second_cycle(int files, int repeats) {
    Scenario sc{"settled files", files, 64};
    Backend b = start_backend(sc);
    WorkDir work;
    auto state = make_state(work / "home", b);
    auto first = timed_cycle(*state);
    if (first.downloaded != static_cast<std::uint64_t>(files)) std::exit(2);
    // The floor looks up the same rows, by the ids the backend gave, and stats the same paths.
    std::vector<std::string> ids, paths;
    for (int i = 0; i < files; ++i) {
        ids.push_back(uuid_text(0, i));
        paths.push_back((work / "home" / "Mevrano" / b.paths[static_cast<size_t>(i)]).string());
    }
    std::vector<const char*> id_ptrs, path_ptrs;
    for (int i = 0; i < files; ++i) {
        id_ptrs.push_back(ids[static_cast<size_t>(i)].c_str());
        path_ptrs.push_back(paths[static_cast<size_t>(i)].c_str());
    }
    settled_floor* floor = settled_floor_open((state->data_dir / "synced.db").c_str());
    if (!floor) {
        std::cerr << "settled floor: cannot open the store\n";
        std::exit(2);
    }
    const size_t per_page = 500;  // the backend's page
    const auto floor_pass = [&] {
        const double cpu0 = static_cast<double>(parts::thread_cpu_ns()) / 1e9;
        const auto t0 = Clock::now();
        const long settled = settled_floor_run(floor, id_ptrs.data(), path_ptrs.data(), id_ptrs.size(), per_page);
        const double secs = seconds_since(t0);
        if (settled != files) {
            std::cerr << "settled floor: " << settled << " of " << files << " files found settled\n";
            std::exit(2);
        }
        return FloorPass{secs, static_cast<double>(parts::thread_cpu_ns()) / 1e9 - cpu0};
    };
    // One processor for the measured rounds: the first of those this run was given, which the
    // backend leaves to us when there are more (start_backend).
    cpu_set_t given;
    CPU_ZERO(&given);
    sched_getaffinity(0, sizeof given, &given);
    int processor = 0;
    while (processor < CPU_SETSIZE - 1 && !CPU_ISSET(processor, &given)) ++processor;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    sched_setaffinity(0, sizeof one, &one);
    std::vector<CycleRun> ours_runs;
    std::vector<FloorPass> floor_runs;
    for (int n = 0; n < repeats; ++n) {
        const auto ours = [&] {
            ours_runs.push_back(settled_cycle(*state));
            if (ours_runs.back().downloaded != 0) std::exit(2);
        };
        if (n % 2 == 0) {
            ours();
            floor_runs.push_back(floor_pass());
        } else {
            floor_runs.push_back(floor_pass());
            ours();
        }
    }
    const double per_file_us = 1e6 / files;
    const auto us = [&](const auto& r) { return r.seconds * per_file_us; };
    const auto cpu_us = [&](const auto& r) { return r.cpu_seconds * per_file_us; };
    const Spread ratio = ratio_of(ours_runs, us, floor_runs, us);
    row("second cycle, " + std::to_string(files) + " settled files, per file", fmt_us(spread_of(ours_runs, us)),
        fmt_us(spread_of(floor_runs, us)) + " floor in C", fmt_x(ratio), "<= 10 us",
        fmt_mib(median_run(ours_runs).peak_kib));
    std::printf("  settled files on processor %d: processor time per file ours %s, floor %s\n", processor,
                fmt_us(spread_of(ours_runs, cpu_us)).c_str(), fmt_us(spread_of(floor_runs, cpu_us)).c_str());
    // One more round of each, counted apart so that the counting does not weigh on the times above.
    SyscallCounter calls;
    if (calls.usable()) {
        calls.start();
        settled_cycle(*state);
        const std::uint64_t n = calls.stop();
        calls.start();
        floor_pass();
        const std::uint64_t m = calls.stop();
        std::printf(
            "  system calls per settled file: ours %.2f (%llu for %d files, pages included), floor %.2f (%llu)\n",
            static_cast<double>(n) / files, static_cast<unsigned long long>(n), files, static_cast<double>(m) / files,
            static_cast<unsigned long long>(m));
    } else {
        std::printf("  system calls per settled file: not counted (%s)\n", calls.why_not().c_str());
    }
    sched_setaffinity(0, sizeof given, &given);
    settled_floor_close(floor);
    bench_line("settled", ratio);
    stop_backend(b);
}

// Bytes this process has read so far: through system calls ("rchar") and from storage
// ("read_bytes").
struct IoRead {
    std::uint64_t rchar = 0, storage = 0;
};
IoRead io_read() {
    std::ifstream in("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    IoRead r;
    while (in >> key >> value) {
        if (key == "rchar:") r.rchar = value;
        if (key == "read_bytes:") r.storage = value;
    }
    return r;
}

// Cycles over `files` job files that all clash with the user's own files of the same size
// (1 MiB each) under their names. "Before" forgets the digests of the clashes before each
// cycle, as the code did when its memo lasted one pass; "after" keeps them. The two take turns.
void standing_clashes(int files, int repeats) {
    Scenario sc{"standing clashes", files, 1u << 20};
    Backend b = start_backend(sc);
    WorkDir work;
    auto state = make_state(work / "home", b);
    const std::string own(sc.size, 'u');
    for (int i = 0; i < files; ++i) {
        const fs::path p = work / "home" / "Mevrano" / "Lab/2026/12" / ("J-" + std::to_string(i / 10)) /
                           ("f" + std::to_string(i) + ".stl");
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << own;
    }
    // Older than the file system's time steps, as files that have been there a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    auto first = mvr::run_mirror_cycle(*state);
    if (!first.ok() || first->collisions.size() != static_cast<std::size_t>(files)) std::exit(2);
    struct Run {
        double seconds;
        double cpu_seconds;
        IoRead read;
        std::size_t standing;
    };
    const auto pass = [&](bool keep) {
        if (!keep) state->clash_digests.lock()->by_path.clear();
        const IoRead r0 = io_read();
        const double cpu0 = cpu_seconds_self();
        const auto t0 = Clock::now();
        auto r = mvr::run_mirror_cycle(*state);
        const double secs = seconds_since(t0);
        const IoRead r1 = io_read();
        if (!r.ok()) std::exit(2);
        return Run{secs, cpu_seconds_self() - cpu0, {r1.rchar - r0.rchar, r1.storage - r0.storage}, r->standing.size()};
    };
    std::vector<Run> before, after;
    for (int i = 0; i < repeats; ++i) {
        before.push_back(pass(false));
        after.push_back(pass(true));
    }
    const Run mb = median_run(before), ma = median_run(after);
    if (mb.standing != static_cast<std::size_t>(files) || ma.standing != mb.standing) std::exit(2);
    auto again = mvr::run_mirror_cycle(*state);
    if (!again.ok()) std::exit(2);
    std::vector<mvr::CollisionItem> listed;
    for (const auto& c : again->standing) listed.push_back(c.item);
    const std::size_t list_bytes = mvr::write_json(listed).size();
    const std::size_t summary_bytes = mvr::standing_clashes_json(again->standing).size();
    std::printf("  %d standing clashes of 1 MiB, median of %d cycles each:\n", files, repeats);
    std::printf("    before: %.3f s (CPU %.3f s), read %.1f MiB through system calls, %.1f MiB from storage\n",
                mb.seconds, mb.cpu_seconds, static_cast<double>(mb.read.rchar) / 1048576.0,
                static_cast<double>(mb.read.storage) / 1048576.0);
    std::printf("    after:  %.3f s (CPU %.3f s), read %.1f MiB through system calls, %.1f MiB from storage\n",
                ma.seconds, ma.cpu_seconds, static_cast<double>(ma.read.rchar) / 1048576.0,
                static_cast<double>(ma.read.storage) / 1048576.0);
    std::printf("    clashes:standing: %zu bytes as the whole list, %zu bytes as the summary\n", list_bytes,
                summary_bytes);
    stop_backend(b);
}

void digest_bench(int repeats) {
    WorkDir work;
    const fs::path file = work / "big.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::vector<std::uint64_t> block(1 << 17);
        std::uint64_t x = 88172645463325252ull;
        for (int i = 0; i < 512 * 1024 * 1024 / static_cast<int>(block.size() * 8); ++i) {
            for (auto& v : block) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                v = x;
            }
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    run_command({"cat", file.string()});  // into the page cache
    struct Run {
        double seconds;
        long peak_kib;
        double cpu_seconds;
    };
    // The three take turns, ours first in one round and last in the next, so that a change of
    // the machine's load meets all alike.
    std::vector<Run> ours_runs;
    std::vector<ChildRun> sum_runs, ssl_runs;
    const auto ours = [&] {
        reset_peak_rss();
        const double cpu0 = cpu_seconds_self();
        const auto t0 = Clock::now();
        auto r = mvr::sha256_file_hex(file);
        const double s = seconds_since(t0);
        if (!r.ok()) std::exit(2);
        ours_runs.push_back({s, peak_rss_kib(), cpu_seconds_self() - cpu0});
    };
    for (int i = 0; i < repeats; ++i) {
        if (i % 2 == 0) ours();
        sum_runs.push_back(run_command({"sha256sum", file.string()}));
        ssl_runs.push_back(run_command({"openssl", "dgst", "-sha256", file.string()}));
        if (i % 2 == 1) ours();
    }
    const auto secs = [](const auto& r) { return r.seconds; };
    const auto cpu = [](const auto& r) { return r.cpu_seconds; };
    const Spread ours_s = spread_of(ours_runs, secs);
    const Spread to_openssl = ratio_of(ours_runs, secs, ssl_runs, secs);
    const long peak = median_run(ours_runs).peak_kib;
    // The goal, at least 0.9 times openssl's speed, is at most 1/0.9 of its time.
    row("sha256_file_hex, 512 MiB", fmt_s(ours_s), fmt_s(spread_of(ssl_runs, secs)) + " openssl dgst",
        fmt_x(to_openssl), "<= 1.11x", fmt_mib(peak));
    row("  the same, against sha256sum", fmt_s(ours_s), fmt_s(spread_of(sum_runs, secs)),
        fmt_x(ratio_of(ours_runs, secs, sum_runs, secs)), "-", "");
    // On a loaded machine the processor time tells the three apart better than the clock.
    std::printf("  processor time of the digest runs: ours %s, sha256sum %s, openssl %s\n",
                fmt_s(spread_of(ours_runs, cpu)).c_str(), fmt_s(spread_of(sum_runs, cpu)).c_str(),
                fmt_s(spread_of(ssl_runs, cpu)).c_str());
    bench_line("digest", to_openssl);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const char* keys = std::getenv("MVR_TEST_KEYS");
    if (!keys) {
        std::cerr << "MVR_TEST_KEYS must name the folder of the test keys\n";
        return 2;
    }
    const std::string ca = std::string(keys) + "/ca.pem";
    int repeats = 3;
    if (argc > 1) repeats = std::max(1, std::atoi(argv[1]));
    // A second argument runs one of: large, small, settled, digest, breakdown, clashes.
    spdlog::set_level(spdlog::level::warn);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    std::printf("figures: median of the rounds (least-most); ratio: ours over the floor's time, round by round\n");
    row("run", "ours", "floor", "ratio", "goal", "peak memory");
    std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(28, '-').c_str(),
                std::string(48, '-').c_str(), std::string(20, '-').c_str(), std::string(10, '-').c_str(),
                std::string(13, '-').c_str());
    std::fflush(stdout);
    const std::string only = argc > 2 ? argv[2] : "";
    if (only.empty() || only == "large")
        first_cycle({"20 x 16 MiB", 20, 16u << 20}, ca, false, "large", "<= 1.10x", repeats);
    if (only.empty() || only == "small")
        first_cycle({"2000 x 64 KiB", 2000, 64u << 10}, ca, true, "small", "<= 1.20x", repeats);
    if (only == "breakdown") breakdown({"20 x 16 MiB", 20, 16u << 20}, repeats);
    // MVR_BENCH_SETTLED_FILES sets a smaller count for runs under a profiler.
    const char* settled_files = std::getenv("MVR_BENCH_SETTLED_FILES");
    if (only.empty() || only == "settled")
        second_cycle(settled_files ? std::max(1, std::atoi(settled_files)) : 10000, repeats);
    if (only.empty() || only == "digest") digest_bench(repeats);
    // MVR_BENCH_CLASH_FILES sets another count of clashing files.
    const char* clash_files = std::getenv("MVR_BENCH_CLASH_FILES");
    if (only == "clashes") standing_clashes(clash_files ? std::max(1, std::atoi(clash_files)) : 5000, repeats);
    return 0;
}
