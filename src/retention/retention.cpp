#include "retention/retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "digest/digest.h"
#include "download/local_path.h"
#include "errors/app_error.h"

namespace mvr {
namespace {

template <typename T>
std::optional<T> parse_decimal(std::string_view s, bool allow_minus) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate as a magnitude in 64 bits; any name longer than that is out of range anyway.
    std::uint64_t mag = 0;
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1
                                         : static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        mag = mag * 10 + static_cast<std::uint64_t>(c - '0');
        if (mag > limit) return std::nullopt;
    }
    if (negative) return static_cast<T>(-static_cast<std::int64_t>(mag));
    return static_cast<T>(mag);
}

// A directory entry opened as a folder, never through a link.
int open_subdir(int parent, const char* name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

struct Dir {
    DIR* d = nullptr;
    explicit Dir(int fd) {
        if (fd >= 0) {
            d = ::fdopendir(fd);
            if (!d) ::close(fd);
        }
    }
    ~Dir() {
        if (d) ::closedir(d);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    int fd() const { return ::dirfd(d); }
    // Entry names except "." and "..", read up front so that removals do not disturb the walk.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        errno = 0;
        while (dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            if (n != "." && n != "..") out.emplace_back(n);
        }
        return out;
    }
};

constexpr int kMaxDepth = 256;

bool same_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// One expired month folder: what the store says the program wrote below it (local path, the
// digests recorded for it), and what the sweep kept there.
struct MonthSweep {
    std::unordered_multimap<std::string, std::string> ours;
    std::uint64_t kept = 0;
    std::string first_kept;  // the local path of the first entry kept
    int error = 0;           // the first removal that failed

    void keep(const std::string& local) {
        if (kept++ == 0) first_kept = local;
    }
    void failed(int err, const std::string& local) {
        if (error == 0) error = err;
        keep(local);
    }

    // Whether the regular file `name` in `dir` is the file a download wrote there: it still holds
    // a recorded digest, and the name still leads to the file that was read.
    bool is_ours(int dir, const std::string& name, const std::string& local) const {
        auto [from, to] = ours.equal_range(local);
        if (from == to) return false;
        const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat before {
        }, after{}, named{};
        bool fine = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
        std::string digest;
        if (fine) {
            auto d = sha256_fd_hex(fd);
            fine = d.ok();
            if (fine) digest = std::move(d).value();
        }
        fine = fine && ::fstat(fd, &after) == 0 && same_state(before, after) &&
               ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_state(after, named);
        ::close(fd);
        if (!fine) return false;
        for (auto it = from; it != to; ++it)
            if (it->second == digest) return true;
        return false;
    }

    struct Swept {
        bool empty = true;     // nothing is left in the folder
        bool removed = false;  // a file of ours went from it or from a folder below
    };

    // Removes what is ours inside `dir` (the folder `local`), then the folders it leaves empty;
    // a folder that held nothing of ours, empty or not, stays.
    Swept sweep(int dir, const std::string& local, int depth) {
        Swept out;
        Dir listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!listing.d) {
            failed(errno, local);
            out.empty = false;
            return out;
        }
        for (const auto& name : listing.names()) {
            const std::string path = local + '/' + name;
            struct stat st {};
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                keep(path);
            } else if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
                const int sub = open_subdir(dir, name.c_str());
                if (sub < 0) {
                    keep(path);
                    out.empty = false;
                    continue;
                }
                const Swept below = sweep(sub, path, depth + 1);
                ::close(sub);
                out.removed = out.removed || below.removed;
                if (below.empty && below.removed && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) continue;
                if (below.empty) keep(path);
            } else if (S_ISREG(st.st_mode) && is_ours(dir, name, path)) {
                if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) {
                    out.removed = true;
                    continue;
                }
                failed(errno, path);
            } else {
                keep(path);
            }
            out.empty = false;
        }
        return out;
    }
};

// What was kept in a month folder, told once while it stays the same.
void tell_kept(const std::shared_ptr<spdlog::logger>& log, const std::string& folder, const MonthSweep& m) {
    static Guarded<std::unordered_map<std::string, std::uint64_t>> told;
    {
        auto t = told.lock();
        auto [it, fresh] = t->try_emplace(folder, m.kept);
        if (!fresh && it->second == m.kept) return;
        it->second = m.kept;
    }
    if (m.ours.empty())
        log->info("retention: {} tenuta, il programma non vi ha scaricato alcun file", log_escape(folder));
    else
        log->info("retention: in {} restano {} file o cartelle non scaricati dal programma, tenuti (per esempio {})",
                  log_escape(folder), m.kept, log_escape(m.first_kept));
}

}  // namespace

std::optional<std::int32_t> parse_year_folder(std::string_view name) { return parse_decimal<std::int32_t>(name, true); }

std::optional<std::uint32_t> parse_month_folder(std::string_view name) {
    return parse_decimal<std::uint32_t>(name, false);
}

std::uint64_t sweep_retention(const std::filesystem::path& root, std::uint32_t retention_months, std::int32_t year,
                              std::uint32_t month, GuardedRef<Database> db) {
    if (retention_months == 0) return 0;
    auto log = logs::get(logs::kRetention);
    if (root.empty() || !root.is_absolute()) {
        log->warn("retention: cartella radice '{}' vuota o relativa, nessuna pulizia", log_escape(root.string()));
        return 0;
    }
    Dir top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.d) return 0;
    // The text the downloader records below this root (join_local_path).
    const std::string root_text = join_local_path(root, "");

    const std::int64_t base = static_cast<std::int64_t>(month) - static_cast<std::int64_t>(retention_months) + 1;
    std::uint64_t removed = 0;
    for (const auto& first : top.names()) {
        if (first == kDataFolderName) continue;
        Dir level1(open_subdir(top.fd(), first.c_str()));
        if (!level1.d) continue;
        for (const auto& year_name : level1.names()) {
            auto folder_year = parse_year_folder(year_name);
            if (!folder_year) continue;
            Dir level2(open_subdir(level1.fd(), year_name.c_str()));
            if (!level2.d) continue;
            const std::int64_t threshold =
                base + 12 * (static_cast<std::int64_t>(year) - static_cast<std::int64_t>(*folder_year));
            for (const auto& month_name : level2.names()) {
                auto m = parse_month_folder(month_name);
                if (!m || *m < 1 || *m > 12) continue;
                if (static_cast<std::int64_t>(*m) >= threshold) continue;
                // Only a real folder counts as a month; a link or a file of that name stays.
                struct stat st {};
                if (::fstatat(level2.fd(), month_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
                    continue;
                const std::string folder = root_text + first + '/' + year_name + '/' + month_name;
                MonthSweep sweep;
                {
                    auto recorded = db.with([&](Database& d) { return downloaded_files_under(d, folder); });
                    if (!recorded.ok()) {
                        log->warn("retention: impossibile rimuovere {}/{}: {}", year_name, month_name,
                                  log_escape(app_error_message(recorded.error())));
                        continue;
                    }
                    for (auto& f : *recorded) sweep.ours.emplace(std::move(f.local_path), std::move(f.sha256));
                }
                MonthSweep::Swept swept{false, false};
                if (sweep.ours.empty()) {
                    // Nothing of ours was ever written there: the folder is the user's.
                    sweep.keep(folder);
                } else {
                    const int month_fd = open_subdir(level2.fd(), month_name.c_str());
                    if (month_fd >= 0) {
                        swept = sweep.sweep(month_fd, folder, 0);
                        ::close(month_fd);
                    } else {
                        sweep.failed(errno, folder);
                    }
                }
                // The store names files the program wrote below it: emptied, the folder is its own.
                if (swept.empty && ::unlinkat(level2.fd(), month_name.c_str(), AT_REMOVEDIR) == 0) {
                    log->info("retention: rimossa partizione {}/{}", year_name, month_name);
                    ++removed;
                    continue;
                }
                if (sweep.error != 0)
                    log->warn("retention: impossibile rimuovere {}/{}: {}", year_name, month_name,
                              os_error_text(sweep.error));
                else if (sweep.kept > 0)
                    tell_kept(log, folder, sweep);
            }
        }
    }
    return removed;
}

bool in_expired_month(std::string_view rel, std::uint32_t retention_months, std::int32_t year, std::uint32_t month) {
    if (retention_months == 0 || !is_safe_relative_path(rel)) return false;
    std::vector<std::string_view> names;
    for (const auto& c : split_path_components(rel))
        if (c.kind == PathComponent::Kind::Normal) names.push_back(c.text);
    // <name>/<year>/<month>/..., the file itself at least one level below the month.
    if (names.size() < 4 || names[0] == kDataFolderName) return false;
    const auto folder_year = parse_year_folder(names[1]);
    const auto m = parse_month_folder(names[2]);
    if (!folder_year || !m || *m < 1 || *m > 12) return false;
    const std::int64_t threshold = static_cast<std::int64_t>(month) - static_cast<std::int64_t>(retention_months) + 1 +
                                   12 * (static_cast<std::int64_t>(year) - static_cast<std::int64_t>(*folder_year));
    return static_cast<std::int64_t>(*m) < threshold;
}

}  // namespace mvr
