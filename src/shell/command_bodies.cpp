/*
 * Holds the bodies of the program's page commands and the path, log-file and folder helpers they
 * use. Each body works through the engine and host of its CommandEnv and returns JSON or an
 * AppError. Folder requests are held to the canonical root. Log reads take the newest .log file in
 * the logs folder of the data directory. New settings are checked, saved, and only then applied.
 */
#include "shell/commands.h"

#include "base/log.h"
#include "base/posix_io.h"
#include "base/text_decode.h"
#include "base/utf8.h"
#include "build_settings.h"
#include "config/config.h"
#include "session/events.h"
#include "shell/actions.h"
#include "shell/command_support.h"
#include "shell/self_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <system_error>

namespace mvr::shell {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// A failure of the desktop's opener, as the commands answer it.
AppError opener_failure(const AppError& e) { return e.kind() == AppError::Kind::Io ? e : AppError::io(e.text()); }

// The descriptor is closed on both the success and the failure path before a read error is turned
// into an AppError.
Result<std::string> read_whole_file(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return from_errno(errno);
    std::string text;
    const int err = posix::read_all(fd, text);
    ::close(fd);
    if (err != 0) return from_errno(err);
    return text;
}

// Compares whole path components, not characters, so /data/root/a is inside /data/root but
// /data/root2 is not.
bool inside(const fs::path& p, const fs::path& root) {
    auto r = root.begin(), q = p.begin();
    for (; r != root.end(); ++r, ++q) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (q == p.end() || *q != *r) return false;
    }
    return true;
}

}  // namespace

// ---- helpers ----

Result<fs::path> ensure_under_root(const fs::path& root, const std::string& requested) {
    std::error_code ec;
    fs::path real_root = fs::canonical(root, ec);
    // A root or request that cannot be resolved, such as a missing path, gets the same
    // folder_not_found answer as one outside the root.
    if (ec) return AppError::folder_not_found(requested);
    fs::path real = fs::canonical(fs::path(requested), ec);
    if (ec) return AppError::folder_not_found(requested);
    // A requested file stands for its folder. canonical has already resolved links and ..
    // segments, so the comparison sees the real location.
    if (!fs::is_directory(real, ec)) real = real.parent_path();
    if (inside(real, real_root)) return real;
    logs::get(logs::kSession)->warn("open_folder fuori dalla radice rifiutato: {}", log_escape(requested));
    return AppError::folder_not_found(requested);
}

bool is_log_file_name(std::string_view name) {
    auto dot = name.rfind('.');
    // A lone leading dot does not count. .log is refused, app.log and a.b.log pass, and app.log.1
    // does not.
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "log";
}

std::vector<fs::path> list_log_files(const fs::path& folder, std::error_code& ec) {
    std::vector<fs::path> out;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    // An error while advancing stops the listing but keeps the files found so far. ec is cleared,
    // so only a failure to open the folder reaches the caller.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (is_log_file_name(it->path().filename().native())) out.push_back(it->path());
    }
    ec.clear();
    return out;
}

std::optional<fs::path> newest_log_file(const fs::path& folder) {
    std::error_code ec;
    auto files = list_log_files(folder, ec);
    if (files.empty()) return std::nullopt;
    // One folder: the greatest name, compared byte by byte.
    return *std::max_element(files.begin(), files.end(),
                             [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
}

// Splits on \n, drops a \r only when it sits before a \n, and keeps the last max_lines lines. For
// a\r\nb\nc\n and 2, the lines are a, b and c (a final newline adds no line), giving b\nc. With 0
// the result is empty.
std::string last_lines(std::string_view text, uint64_t max_lines) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    std::size_t keep = max_lines < lines.size() ? static_cast<std::size_t>(max_lines) : lines.size();
    std::string out;
    for (std::size_t i = lines.size() - keep; i < lines.size(); ++i) {
        // The index test adds the separator even when the first kept line is empty, so keeping an
        // empty line and x gives \nx.
        if (!out.empty() || i > lines.size() - keep) out += '\n';
        out.append(lines[i]);
    }
    return out;
}

// ---- session and sync ----

CommandResult cmd_login(CommandEnv& env, const std::string& email, const std::string& password, bool remember) {
    return env.engine.login(email, password, remember);
}

CommandResult cmd_logout(CommandEnv& env) {
    MVR_TRY(env.engine.end_session());
    return json(nullptr);
}

CommandResult cmd_restore_session(CommandEnv& env) { return env.engine.restore_session(); }

CommandResult cmd_poll_now(CommandEnv& env) { return env.engine.poll_now(env.host); }

CommandResult cmd_set_polling_paused(CommandEnv& env, bool paused) {
    env.engine.set_paused(paused);
    logs::get(logs::kLib)->info("polling {}", paused ? "sospeso" : "ripreso");
    env.host.emit(events::kPollingChanged, paused);
    return json(nullptr);
}

CommandResult cmd_is_polling_paused(CommandEnv& env) { return json(env.engine.paused()); }

CommandResult cmd_list_partner_outputs(CommandEnv& env) { return env.engine.list_partner_outputs(); }

CommandResult cmd_download_all_history(CommandEnv& env) {
    env.engine.start_history_download(env.host);
    return json(nullptr);
}

// ---- settings and folders ----

CommandResult cmd_get_config(CommandEnv& env) { return env.engine.config_json(); }

namespace {
// Whether a folder takes new entries: a folder made in it and removed again.
bool takes_entries(const fs::path& dir) {
    std::random_device random;
    // A random suffix makes a clash with an existing entry unlikely. A clash still makes
    // create_directory fail, and the folder then counts as not writable.
    const fs::path probe = dir / (".mvr-probe-" + std::to_string(random()));
    std::error_code ec;
    if (!fs::create_directory(probe, ec) || ec) return false;
    fs::remove(probe, ec);
    return true;
}

// Why a folder cannot be the root folder, by the names the page translates: "file" (it is no
// folder), "create" (it is missing and cannot be made), "write" (nothing can be written in it).
std::optional<std::string> root_refusal(const fs::path& root) {
    std::error_code ec;
    auto st = fs::status(root, ec);
    if (fs::exists(st)) {
        if (!fs::is_directory(st)) return "file";
        return takes_entries(root) ? std::nullopt : std::optional<std::string>("write");
    }
    // Missing: the nearest folder above it that exists must take the new ones.
    fs::path at = root.parent_path();
    while (!at.empty() && !fs::exists(fs::status(at, ec)) && at != at.parent_path()) at = at.parent_path();
    // A relative path whose own components do not exist runs out to an empty at and is refused as
    // create.
    if (at.empty() || !fs::is_directory(fs::status(at, ec)) || !takes_entries(at)) return "create";
    return std::nullopt;
}
}  // namespace

CommandResult cmd_set_config(CommandEnv& env, Config next) {
    // A root folder that cannot hold the files is refused before anything is saved: every
    // cycle would fail on it in silence.
    if (!next.root_dir.empty()) {
        if (auto why = root_refusal(next.root_dir)) {
            logs::get(logs::kLib)->warn("cartella principale rifiutata ({}): {}", *why, log_escape(next.root_dir));
            return AppError::io("root_dir " + *why + ": " + next.root_dir);
        }
    }
    // tray_hint_shown is kept from the current settings and the version is forced, so the page
    // cannot change either. The file is written first, so a failed save leaves autostart and the
    // engine as they were.
    next.tray_hint_shown = env.engine.config().tray_hint_shown;
    next.config_version = kConfigVersion;
    MVR_TRY(save_config(env.engine.data_dir() / "config.json", next));
    apply_autostart(next.autostart);
    env.engine.replace_config(std::move(next));
    return json(nullptr);
}

CommandResult cmd_open_folder(CommandEnv& env, const std::string& path) {
    fs::path root = env.engine.root_dir();
    auto folder = MVR_TRY(ensure_under_root(root, path));
    auto opened = env.host.open_folder(folder);
    // opener_failure keeps an Io error as it is and turns any other kind into an Io error with the
    // same text.
    if (!opened) return opener_failure(opened.error());
    return json(nullptr);
}

namespace {
// The id as one path segment: anything but unreserved characters is percent-encoded, so an
// id cannot reach another page of the platform.
std::string path_segment(const std::string& s) {
    // The ids . and .. are encoded in full, because as a bare segment they would name the same or
    // the parent path. In other ids only characters outside letters, digits and -_.~ are encoded,
    // so a / cannot split the segment.
    const bool dots = s == "." || s == "..";
    return percent_encode(s, [dots](unsigned char c) {
        return dots || !(is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~');
    });
}
}  // namespace

CommandResult cmd_open_job_scheda(CommandEnv& env, const std::string& job_id) {
    std::string url = std::string(build::kPlatformUrl) + "/dashboard/lavori/" + path_segment(job_id);
    auto opened = env.host.open_url(url);
    if (!opened) return opener_failure(opened.error());
    return json(nullptr);
}

CommandResult cmd_open_logs_folder(CommandEnv& env) {
    fs::path logs = env.engine.data_dir() / "logs";
    std::error_code ec;
    fs::create_directories(logs, ec);
    if (ec) return from_io_error(ec);
    auto opened = env.host.open_folder(logs);
    if (!opened) return opener_failure(opened.error());
    return json(nullptr);
}

// ---- logs ----

CommandResult cmd_read_logs(CommandEnv& env, uint64_t max_lines) {
    auto newest = newest_log_file(env.engine.data_dir() / "logs");
    if (!newest) return json("");
    std::string text = MVR_TRY(read_whole_file(*newest));
    // The whole file must be valid UTF-8 before lines are cut from it, otherwise the call fails
    // with an Io error.
    if (!utf8::is_valid(text)) return AppError::io("stream did not contain valid UTF-8");
    return json(last_lines(text, max_lines));
}

CommandResult cmd_export_log(CommandEnv& env, const std::string& dest) {
    auto newest = newest_log_file(env.engine.data_dir() / "logs");
    if (!newest) return AppError::io("nessun file di log da esportare");
    std::error_code ec;
    fs::copy_file(*newest, fs::path(dest), fs::copy_options::overwrite_existing, ec);
    if (ec) return from_io_error(ec);
    return json(nullptr);
}

// ---- update ----

CommandResult cmd_check_update(CommandEnv&) {
    auto service = self_update();
    // Without an update service the answer is null, the same as when the check yields no version.
    if (!service) return json(nullptr);
    auto version = service->check_and_download_update();
    return version ? json(*version) : json(nullptr);
}

// The Reply parameter marks this body as answering for itself, yet it returns a result. run_call
// sends that result only if the reply is still unanswered.
CommandResult cmd_apply_update(CommandEnv&, Reply&) {
    auto service = self_update();
    if (!service) return AppError::update(update::kNoneReadyCode);
    MVR_TRY(service->apply_pending_update());
    return json(nullptr);
}

}  // namespace mvr::shell
