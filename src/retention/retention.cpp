#include "retention/retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/config.h"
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

// Removes `name` inside the folder `parent` with everything in it. Works on folder handles and
// never follows a link: a link inside is removed as a link.
int remove_tree_at(int parent, const std::string& name, int depth) {
    if (::unlinkat(parent, name.c_str(), 0) == 0) return 0;
    const int unlink_err = errno;
    // Linux answers EISDIR for a folder, other systems EPERM; anything else is the answer.
    struct stat st {};
    if (unlink_err != EISDIR && unlink_err != EPERM) return unlink_err;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return unlink_err;
    if (depth > kMaxDepth) return ELOOP;
    Dir dir(open_subdir(parent, name.c_str()));
    if (!dir.d) return errno;
    for (const auto& child : dir.names()) {
        int err = remove_tree_at(dir.fd(), child, depth + 1);
        if (err != 0 && err != ENOENT) return err;
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return errno;
    return 0;
}

}  // namespace

std::optional<std::int32_t> parse_year_folder(std::string_view name) { return parse_decimal<std::int32_t>(name, true); }

std::optional<std::uint32_t> parse_month_folder(std::string_view name) {
    return parse_decimal<std::uint32_t>(name, false);
}

std::uint64_t sweep_retention(const std::filesystem::path& root, std::uint32_t retention_months, std::int32_t year,
                              std::uint32_t month) {
    if (retention_months == 0) return 0;
    auto log = logs::get(logs::kRetention);
    if (root.empty() || !root.is_absolute()) {
        log->warn("retention: cartella radice '{}' vuota o relativa, nessuna pulizia", log_escape(root.string()));
        return 0;
    }
    Dir top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.d) return 0;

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
                int err = remove_tree_at(level2.fd(), month_name, 0);
                if (err == 0) {
                    log->info("retention: rimossa partizione {}/{}", year_name, month_name);
                    ++removed;
                } else {
                    log->warn("retention: impossibile rimuovere {}/{}: {}", year_name, month_name, os_error_text(err));
                }
            }
        }
    }
    return removed;
}

}  // namespace mvr
