#pragma once
// The program's logging outputs: the filter directives, the line form, the daily log file
// and the console, installed once at start.

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mvr::logs {

// The environment variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "MVR_LOG";

// Directives such as "info" or "warn,mvr_fetchwell_lib::session=debug". A target directive
// applies to every target that begins with its text; the longest one wins, then the bare
// level; with no bare level, other targets are off.
class LogFilter {
public:
    // nullopt when the text is not a valid directive list.
    static std::optional<LogFilter> parse(std::string_view text);
    // From the variable's value: unset, empty or invalid gives "info".
    static LogFilter from_env_value(const char* value);

    spdlog::level::level_enum level_for(std::string_view target) const;
    // The most verbose level any target can reach.
    spdlog::level::level_enum max_level() const;

private:
    spdlog::level::level_enum default_ = spdlog::level::off;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> targets_;
};

// "<RFC 3339 UTC, six fractional digits>Z <LEVEL> <target>: <message>\n", the level padded to
// five characters; colour codes around the level when asked.
std::string format_line(const spdlog::details::log_msg& msg, bool colour);

// "YYYY-MM-DD" of a point in time, by the UTC calendar.
std::string utc_date(std::chrono::system_clock::time_point t);

// One file a day, "<prefix>.<YYYY-MM-DD>.<suffix>" by the UTC date of each line, opened for
// appending. Whenever a file is (re)opened the folder is pruned to max_files - 1 older log
// files, oldest by creation time first.
class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Throws spdlog::spdlog_ex when the first file cannot be opened.
    DailyFileSink(std::filesystem::path folder, std::string prefix, std::string suffix, size_t max_files,
                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
    ~DailyFileSink() override;
    std::filesystem::path current_file() const;
    // Opens the day's file again at its path, making its folder when it is gone (the data
    // folder was moved or deleted): later lines go there, not into the moved file.
    void reopen();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    bool open_for(const std::string& date);
    std::filesystem::path folder_;
    std::string prefix_, suffix_;
    size_t max_files_;
    std::string date_;
    std::FILE* file_ = nullptr;
};

// Creation time of a file (birth time where the file system keeps it, else the change of
// its contents).
std::optional<std::chrono::system_clock::time_point> creation_time(const std::filesystem::path& p);
using CreationTime = std::function<std::optional<std::chrono::system_clock::time_point>(const std::filesystem::path&)>;

// Deletes the oldest matching log files until at most keep remain; entries that cannot be
// read (no time from time_of) or deleted are passed over.
void prune_log_files(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix, size_t keep,
                     const CreationTime& time_of = creation_time);

struct LoggingSetup {
    LogFilter filter = LogFilter::from_env_value(nullptr);
    std::optional<std::filesystem::path> log_folder;  // none: console only
    bool console_colour = true;
    std::FILE* console = stdout;
};

// What the start routine reads from the environment: the filter variable, the profile
// folder (platform::home_dir) for the log folder, NO_COLOR.
LoggingSetup setup_from_env();

// Installs the outputs for every target, makes "mvr_fetchwell_lib" the default logger and
// routes GLib's messages (GTK, WebKit, GIO, libsecret) in. Safe to call again (tests).
void install_logging(const LoggingSetup& setup);

// The log folder of a profile folder: <home>/Mevrano/.mvr/logs.
std::filesystem::path log_folder_for(const std::filesystem::path& home);

}  // namespace mvr::logs
