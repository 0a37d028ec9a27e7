/*
 * Bodies of the shell's commands, each taking the CommandEnv with its engine and host. A few act:
 * reading the settings record, setting and reading the pause flag, and opening a job's page or the
 * logs folder through the host. Every other body answers the same I/O error built from its command
 * name. A successful action answers JSON null, and a host or filesystem failure is returned as the
 * command's error.
 */
#include "lib/commands.h"

#include "build_settings.h"
#include "lib/log.h"

#include <system_error>

namespace mvr::shell {
namespace fs = std::filesystem;
using nlohmann::json;

// The error text begins with the command's name and a colon, so "login" gives "login: " followed
// by the fixed text.
AppError not_available_yet(const char* command) {
    return AppError::io(std::string(command) + ": non ancora disponibile");
}

CommandResult cmd_login(CommandEnv&, const std::string&, const std::string&, bool) { return not_available_yet("login"); }
CommandResult cmd_logout(CommandEnv&) { return not_available_yet("logout"); }
CommandResult cmd_restore_session(CommandEnv&) { return not_available_yet("restore_session"); }
CommandResult cmd_poll_now(CommandEnv&) { return not_available_yet("poll_now"); }

CommandResult cmd_get_config(CommandEnv& env) { return env.engine.config_json(); }

CommandResult cmd_set_config(CommandEnv&, const json&) { return not_available_yet("set_config"); }
CommandResult cmd_open_folder(CommandEnv&, const std::string&) { return not_available_yet("open_folder"); }
CommandResult cmd_read_logs(CommandEnv&, uint64_t) { return not_available_yet("read_logs"); }
CommandResult cmd_export_log(CommandEnv&, const std::string&) { return not_available_yet("export_log"); }
CommandResult cmd_check_update(CommandEnv&) { return not_available_yet("check_update"); }
CommandResult cmd_apply_update(CommandEnv&, Reply&) { return not_available_yet("apply_update"); }

// The flag is stored first, then the change is logged and "polling:changed" is emitted with the
// new value, so listeners see the state that paused() already reports; answers null.
CommandResult cmd_set_polling_paused(CommandEnv& env, bool paused) {
    env.engine.set_paused(paused);
    logs::get(logs::kLib)->info("polling {}", paused ? "sospeso" : "ripreso");
    env.host.emit("polling:changed", paused);
    return json(nullptr);
}

CommandResult cmd_is_polling_paused(CommandEnv& env) { return json(env.engine.paused()); }

CommandResult cmd_list_partner_outputs(CommandEnv&) { return not_available_yet("list_partner_outputs"); }
CommandResult cmd_download_all_history(CommandEnv&) { return not_available_yet("download_all_history"); }

namespace {
// The id as one path segment: anything but unreserved characters is percent-encoded, so an
// id cannot reach another page of the platform.
std::string path_segment(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.' || c == '~';
        // An id that is exactly "." or ".." has every character encoded, so ".." becomes "%2E%2E"
        // and cannot act as a relative path step. Any other byte outside the unreserved set is
        // encoded too, so "a/b" becomes "a%2Fb".
        if (unreserved && s != "." && s != "..") {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}
}  // namespace

CommandResult cmd_open_job_scheda(CommandEnv& env, const std::string& job_id) {
    std::string url = std::string(build::kPlatformUrl) + "/dashboard/lavori/" + path_segment(job_id);
    // A failure to open the link is returned as this command's error.
    MVR_TRY(env.host.open_url(url));
    return json(nullptr);
}

CommandResult cmd_open_logs_folder(CommandEnv& env) {
    fs::path logs = env.engine.data_dir() / "logs";
    std::error_code ec;
    // Creating the folder first lets it open before any log was written. An existing folder is no
    // error, and the error_code form returns a failure instead of throwing.
    fs::create_directories(logs, ec);
    if (ec) return from_io_error(ec);
    MVR_TRY(env.host.open_folder(logs));
    return json(nullptr);
}

}  // namespace mvr::shell
