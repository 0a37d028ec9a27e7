/*
 * Turns filter directives from the environment into per-target levels and sends every logger's
 * lines to a console sink and, when possible, a daily file sink, one UTC-stamped text line each.
 * install_logging builds the sinks and stores them with the filter in a process-wide Installed
 * record. It then swaps in a logger factory that reads that record and points loggers made earlier
 * at the new sinks. DailyFileSink names its file by the UTC date of each line, switches files when
 * that date moves forward, and prunes old matching files by creation time whenever it opens one.
 * GLib's structured messages are fed into the same loggers through a writer set once per process.
 */
#include "shell/logging.h"

#include "base/log.h"
#include "config/config.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

namespace mvr::logs {
namespace fs = std::filesystem;
using spdlog::level::level_enum;

namespace {

// Strips only spaces and tabs from both ends, so " Gtk = debug " yields "Gtk" and "debug" once
// parse splits it at '='.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Lowercases ASCII by hand so matching ignores case: "DEBUG" and "debug" both give debug. Any
// other word, empty text included, gives nullopt. "error" maps to spdlog's err, and no word
// selects critical.
std::optional<level_enum> parse_level(std::string_view s) {
    std::string l;
    for (char c : s) l += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (l == "error") return level_enum::err;
    if (l == "warn") return level_enum::warn;
    if (l == "info") return level_enum::info;
    if (l == "debug") return level_enum::debug;
    if (l == "trace") return level_enum::trace;
    if (l == "off") return level_enum::off;
    return std::nullopt;
}

// A target must be non-empty and use only ASCII letters, digits, '_', ':', '-' and '.'. A space
// inside a target or a second '=' therefore makes the whole filter invalid.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Every text is five characters wide so the columns after it line up. Critical prints as ERROR,
// and any level not listed, trace included, prints as TRACE.
const char* level_text(level_enum l) {
    switch (l) {
        case level_enum::err:
        case level_enum::critical: return "ERROR";
        case level_enum::warn: return " WARN";
        case level_enum::info: return " INFO";
        case level_enum::debug: return "DEBUG";
        default: return "TRACE";
    }
}

// Escape sequence put before the level text. format_line closes it with a reset right after the
// level, so only the level is coloured. Levels are grouped the same way as in level_text.
const char* level_colour(level_enum l) {
    switch (l) {
        case level_enum::err:
        case level_enum::critical: return "\x1b[31m";
        case level_enum::warn: return "\x1b[33m";
        case level_enum::info: return "\x1b[32m";
        case level_enum::debug: return "\x1b[34m";
        default: return "\x1b[35m";
    }
}

// Adapts format_line to spdlog's formatter interface. clone keeps the colour flag, so copies
// spdlog makes format the same way.
class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(bool colour) : colour_(colour) {}
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        auto line = format_line(msg, colour_);
        dest.append(line.data(), line.data() + line.size());
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colour_); }

private:
    bool colour_;
};

// The console: every line, written whole and flushed.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // out_ is not owned by the sink and is never closed here.
    ConsoleSink(std::FILE* out, bool colour) : out_(out) { set_formatter_(std::make_unique<LineFormatter>(colour)); }

protected:
    // Runs under base_sink's mutex, so lines from different threads never mix within one fwrite.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        std::fwrite(buf.data(), 1, buf.size(), out_);
        std::fflush(out_);
    }
    void flush_() override { std::fflush(out_); }

private:
    std::FILE* out_;
};

// Process-wide state read by the logger factory: the filter that gives each new logger its level,
// and the sinks it writes to. install_logging replaces it as a whole under factory_mutex.
struct Installed {
    LogFilter filter = LogFilter::from_env_value(nullptr);
    std::vector<spdlog::sink_ptr> sinks;
};
// A function-local static is built on first use, so it does not depend on the order in which
// static objects are initialised.
Installed& installed() {
    static Installed i;
    return i;
}

// Takes the domain only when GLib passed it as a nul-terminated string (length below zero).
// MESSAGE is taken either nul-terminated or by its given length. A later matching field overwrites
// an earlier one.
GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
    const char* domain = nullptr;
    std::string message;
    for (gsize i = 0; i < n; ++i) {
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
            domain = static_cast<const char*>(fields[i].value);
        if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
            if (fields[i].length < 0)
                message = static_cast<const char*>(fields[i].value);
            else
                message.assign(static_cast<const char*>(fields[i].value), static_cast<size_t>(fields[i].length));
        }
    }
    // Debug is the fallback, so G_LOG_LEVEL_DEBUG and any flags not tested below land at debug;
    // error and critical both become err. A missing or empty domain logs under the target "glib",
    // and the text passes through log_escape first.
    level_enum lvl = level_enum::debug;
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        lvl = level_enum::err;
    else if (flags & G_LOG_LEVEL_WARNING)
        lvl = level_enum::warn;
    else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
        lvl = level_enum::info;
    get(domain && *domain ? domain : "glib")->log(lvl, "{}", log_escape(message));
    // Reporting the message as handled keeps GLib from writing it again by its own means.
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

// Splits at commas, trims each item and skips empty ones, so "warn,," means the same as "warn". An
// item without '=' sets the bare level, a later one replacing an earlier one. An item with '='
// adds a target. Any bad level or target rejects the whole text, and so does text with no
// non-empty item.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
    LogFilter f;
    bool any = false;
    while (true) {
        size_t comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        if (!item.empty()) {
            size_t eq = item.find('=');
            if (eq == std::string_view::npos) {
                auto l = parse_level(item);
                if (!l) return std::nullopt;
                f.default_ = *l;
            } else {
                std::string_view target = trim(item.substr(0, eq));
                auto l = parse_level(trim(item.substr(eq + 1)));
                if (!l || !valid_target(target)) return std::nullopt;
                f.targets_.emplace_back(std::string(target), *l);
            }
            any = true;
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (!any) return std::nullopt;
    // Longest target first; among equal texts the later directive wins.
    std::stable_sort(f.targets_.begin(), f.targets_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    // Where two neighbouring entries share a text, the earlier one is erased and i is not
    // advanced. A run of three copies therefore shrinks to the last one.
    for (size_t i = 0; i + 1 < f.targets_.size();) {
        if (f.targets_[i].first == f.targets_[i + 1].first)
            f.targets_.erase(f.targets_.begin() + static_cast<long>(i));
        else
            ++i;
    }
    return f;
}

// Null, empty (which parse rejects) and invalid text all fall back to info for every target. A
// valid filter keeps its own default, which stays off when no bare level was given.
LogFilter LogFilter::from_env_value(const char* value) {
    if (value) {
        if (auto f = parse(value)) return *f;
    }
    LogFilter f;
    f.default_ = level_enum::info;
    return f;
}

// Targets are checked longest first, so the first prefix match is the most specific. With
// "warn,a=error,a::b=trace", target "a::b::c" gets trace, "a::x" gets error and "z" gets warn.
// Matching is by plain text prefix, so "a" also covers "ab".
level_enum LogFilter::level_for(std::string_view target) const {
    for (const auto& [t, l] : targets_)
        if (target.substr(0, t.size()) == t) return l;
    return default_;
}

// spdlog orders levels from trace up to off, so the minimum is the most verbose: "error,a=debug"
// gives debug.
level_enum LogFilter::max_level() const {
    level_enum m = default_;
    for (const auto& [t, l] : targets_) m = std::min(m, l);
    return m;
}

std::string utc_date(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    // to_time_t truncates toward zero; a time before 1970 with a fraction belongs to the previous second.
    if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
    // gmtime_r reads the UTC calendar, so the local time zone never changes the date: 23:50 UTC
    // gives the same day in any zone.
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

std::string format_line(const spdlog::details::log_msg& msg, bool colour) {
    using namespace std::chrono;
    // Builds the stamp from whole seconds plus the microsecond remainder. Flooring the seconds
    // first keeps the remainder within 0..999999 even before 1970. Example: 07:05:09 plus 42
    // microseconds prints "07:05:09.000042Z". The logger name and payload are copied as given,
    // with no escaping here.
    auto t = msg.time;
    auto secs = time_point_cast<seconds>(t);
    if (secs > t) secs -= seconds(1);
    auto micros = duration_cast<microseconds>(t - secs).count();
    std::time_t tt = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
    std::string line = stamp;
    line += ' ';
    if (colour) line += level_colour(msg.level);
    line += level_text(msg.level);
    if (colour) line += "\x1b[0m";
    line += ' ';
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += ": ";
    line.append(msg.payload.data(), msg.payload.size());
    line += '\n';
    return line;
}

std::optional<std::chrono::system_clock::time_point> creation_time(const fs::path& p) {
    using namespace std::chrono;
    // Asks statx for birth and modification times and uses whichever the kernel reports, birth
    // first. AT_SYMLINK_NOFOLLOW and lstat read a symlink's own times. When statx fails or reports
    // neither time, lstat's modification time is used; nullopt comes back only when lstat fails
    // too.
    struct statx sx {};
    if (statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) == 0) {
        const struct statx_timestamp* ts = nullptr;
        if (sx.stx_mask & STATX_BTIME)
            ts = &sx.stx_btime;
        else if (sx.stx_mask & STATX_MTIME)
            ts = &sx.stx_mtime;
        if (ts)
            return system_clock::time_point(
                duration_cast<system_clock::duration>(seconds(ts->tv_sec) + nanoseconds(ts->tv_nsec)));
    }
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return std::nullopt;
    return system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

void prune_log_files(const fs::path& folder, std::string_view prefix, std::string_view suffix, size_t keep,
                     const CreationTime& time_of) {
    // Collects regular files whose names start with prefix and end with suffix; symlink_status
    // keeps links out. It sorts them oldest first, using the path to break ties, then removes from
    // the front until keep remain. A listing error ends the scan with what was collected so far. A
    // failed removal moves on to the next file.
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    struct Entry {
        fs::path path;
        std::chrono::system_clock::time_point created;
    };
    std::vector<Entry> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        auto st = it->symlink_status(sec);
        if (sec || !fs::is_regular_file(st)) continue;
        std::string name = it->path().filename().string();
        if (name.size() < prefix.size() + suffix.size()) continue;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
        // An entry whose time cannot be read is passed over, never taken for the oldest.
        if (auto created = time_of(it->path())) files.push_back({it->path(), *created});
    }
    if (files.size() <= keep) return;
    std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
        if (a.created != b.created) return a.created < b.created;
        return a.path < b.path;
    });
    // Example: 31 matching files with keep 29 give excess 2, so the two oldest removable files go.
    size_t excess = files.size() - keep;
    for (size_t i = 0; i < files.size() && excess > 0; ++i) {
        std::error_code rec;
        if (fs::remove(files[i].path, rec) && !rec) --excess;
    }
}

DailyFileSink::DailyFileSink(fs::path folder, std::string prefix, std::string suffix, size_t max_files,
                             std::chrono::system_clock::time_point now)
    : folder_(std::move(folder)), prefix_(std::move(prefix)), suffix_(std::move(suffix)), max_files_(max_files) {
    // Prunes and opens the file for the UTC date of now at once. A failure therefore surfaces here
    // as an exception carrying errno, rather than as lost lines later.
    set_formatter_(std::make_unique<LineFormatter>(false));
    if (!open_for(utc_date(now))) throw spdlog::spdlog_ex("cannot open log file in " + folder_.string(), errno);
}

DailyFileSink::~DailyFileSink() {
    if (file_) std::fclose(file_);
}

// Example: prefix "p", suffix "log" and date D give folder/p.D.log. The dots between the parts are
// added here.
fs::path DailyFileSink::current_file() const { return folder_ / (prefix_ + "." + date_ + "." + suffix_); }

bool DailyFileSink::open_for(const std::string& date) {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    // date_ is recorded before opening, so even when the open fails, the next line compares
    // against the new day. Pruning keeps max_files - 1 older files to leave room for the one about
    // to be opened, and a max_files of zero turns pruning off.
    date_ = date;
    if (max_files_ > 0) prune_log_files(folder_, prefix_, suffix_, max_files_ - 1);
    // O_APPEND lets a restart on the same day continue the file and keeps every write at its end.
    // O_CLOEXEC keeps the descriptor out of child processes. The 0644 mode applies only when the
    // file is created.
    int fd = ::open(current_file().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    file_ = fdopen(fd, "a");
    // When fdopen fails nothing owns the descriptor, so it is closed here.
    if (!file_) {
        ::close(fd);
        return false;
    }
    return true;
}

void DailyFileSink::reopen() {
    // Holds the sink's mutex so no line is written while the file is swapped. Recreating the
    // folder lets a deleted log folder be used again. The stored date is kept, and the next line
    // moves to a newer day if needed.
    std::lock_guard<std::mutex> lock(mutex_);
    std::error_code ec;
    fs::create_directories(folder_, ec);
    open_for(date_.empty() ? utc_date(std::chrono::system_clock::now()) : date_);
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    std::string date = utc_date(msg.time);
    // Dates compare as text, which matches calendar order for YYYY-MM-DD, so only a later date
    // switches files. A line stamped with an earlier date is written to the current file.
    if (!file_ || date > date_) open_for(date);
    if (!file_) return;  // the line is lost; later lines try again on the next day
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::fwrite(buf.data(), 1, buf.size(), file_);
    std::fflush(file_);
}

void DailyFileSink::flush_() {
    if (file_) std::fflush(file_);
}

fs::path log_folder_for(const fs::path& home) { return data_folder_for(home) / "logs"; }

LoggingSetup setup_from_env() {
    LoggingSetup s;
    s.filter = LogFilter::from_env_value(std::getenv(kFilterVariable));
    // NO_COLOR turns colour off only when set to non-empty text. Without a home folder, log_folder
    // stays empty and install_logging uses the console alone.
    const char* nc = std::getenv("NO_COLOR");
    s.console_colour = !(nc && *nc);
    if (auto home = platform::home_dir()) s.log_folder = log_folder_for(*home);
    return s;
}

void install_logging(const LoggingSetup& setup) {
    std::vector<spdlog::sink_ptr> sinks;
    // A file sink that cannot be made, because folder creation or the first open failed, is
    // dropped silently, leaving the console alone.
    if (setup.log_folder) {
        std::error_code ec;
        fs::create_directories(*setup.log_folder, ec);
        if (!ec) {
            try {
                // At most 30 files are kept in the folder, the current day's included.
                sinks.push_back(std::make_shared<DailyFileSink>(*setup.log_folder, "mvr-fetchwell", "log", 30));
            } catch (const spdlog::spdlog_ex&) {
            }
        }
    }
    // The console sink is added last, so each logger writes the file before the console.
    sinks.push_back(std::make_shared<ConsoleSink>(setup.console, setup.console_colour));

    // The installed record, the reopener and the factory are swapped together under factory_mutex.
    std::lock_guard<std::mutex> lock(factory_mutex());
    installed() = Installed{setup.filter, sinks};
    // The reopener holds its own copy of the sink list, so it still reaches this install's file
    // sinks after installed() is replaced.
    log_reopener() = [sinks] {
        for (const auto& s : sinks)
            if (auto file = std::dynamic_pointer_cast<DailyFileSink>(s)) file->reopen();
    };
    // New loggers share the installed sinks and take their level from the filter. flush_on(trace)
    // flushes after every line at any level.
    factory() = [](const std::string& target) {
        auto& in = installed();
        auto l = std::make_shared<spdlog::logger>(target, in.sinks.begin(), in.sinks.end());
        l->set_level(in.filter.level_for(target));
        l->flush_on(spdlog::level::trace);
        return l;
    };
    // Loggers made before (by the default factory or an earlier install) take the new
    // outputs in place, so that handles kept by their users stay valid.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
        l->sinks() = sinks;
        l->set_level(setup.filter.level_for(l->name()));
        l->flush_on(spdlog::level::trace);
    });
    // The program's own targets exist from the start, so that code which looks a logger up
    // by its target (rather than through get()) finds one with its level of the filter.
    for (const char* t : {kLib, kSession, kRetention, kUpdate, kConfig})
        if (!spdlog::get(t)) spdlog::register_logger(factory()(t));
    // The registration just above guarantees a kLib logger exists, so the default logger is never
    // set to null.
    spdlog::set_default_logger(spdlog::get(kLib));
    // GLib's writer is set only once per process. Later installs still reach their new sinks,
    // because glib_writer looks loggers up through get() on each message.
    static std::once_flag glib_once;
    std::call_once(glib_once, [] { g_log_set_writer_func(glib_writer, nullptr, nullptr); });
}

}  // namespace mvr::logs
