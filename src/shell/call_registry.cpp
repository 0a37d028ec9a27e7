/*
 * Holds the fixed table of page calls and dispatches a call by name. find_page_call scans the rows
 * in order. invoke_page_call runs a row only when its target is attached. Main-thread rows answer
 * before the dispatcher returns, and task rows go to the program host's spawn with copies of the
 * environment, the row pointer, the arguments and the reply.
 */
#include "shell/call_registry.h"

#include "shell/call_rows.h"
#include "shell/commands.h"
#include "shell/page_services.h"

namespace mvr::shell {
using json = nlohmann::ordered_json;

namespace {
using rows::call;
using enum CallThread;

// A row: the body, the name, the thread, the keys of the body's arguments in its order.
constexpr PageCall kPageCalls[] = {
    call<cmd_login>("login", Task, {"email", "password", "remember"}),
    call<cmd_logout>("logout", Task),
    call<cmd_restore_session>(calls::kRestoreSession, Task),
    call<cmd_poll_now>(calls::kPollNow, Task),
    call<cmd_set_polling_paused>("set_polling_paused", Main, {"paused"}),
    call<cmd_is_polling_paused>("is_polling_paused", Main),
    call<cmd_list_partner_outputs>("list_partner_outputs", Main),
    call<cmd_download_all_history>("download_all_history", Main),
    call<cmd_get_config>("get_config", Task),
    call<cmd_set_config>("set_config", Task, {"config"}),
    call<cmd_open_folder>("open_folder", Task, {"path"}),
    call<cmd_open_job_scheda>("open_job_scheda", Main, {"jobId"}),
    call<cmd_open_logs_folder>("open_logs_folder", Main),
    call<cmd_read_logs>("read_logs", Task, {"maxLines"}),
    call<cmd_export_log>("export_log", Task, {"dest"}),
    call<cmd_check_update>("check_update", Task),
    call<cmd_apply_update>("apply_update", Task),
    // The shell's own services, on its main thread.
    call<&PageServices::app_version>("plugin:app|version", Main),
    call<&PageServices::listen>("plugin:event|listen", Main, {"event", "handler"}),
    call<&PageServices::unlisten>("plugin:event|unlisten", Main, {"event", "eventId"}),
    call<&PageServices::emitted>("plugin:event|emit", Main, {"event", "payload"}),
    call<&PageServices::open_dialog>("plugin:dialog|open", Main, {"options"}),
    call<&PageServices::save_dialog>("plugin:dialog|save", Main, {"options"}),
    call<&PageServices::message_dialog>("plugin:dialog|message", Main, {"message", "title", "kind", "buttons"}),
};

}  // namespace

std::span<const PageCall> page_calls() { return kPageCalls; }

const PageCall* find_page_call(std::string_view name) {
    for (const PageCall& c : kPageCalls)
        if (name == c.name) return &c;
    return nullptr;
}

bool invoke_page_call(const CallEnv& env, const std::string& name, const json& args, Reply reply) {
    const PageCall* c = find_page_call(name);
    // An unknown name, a Program row without a CommandEnv or a Shell row without PageServices
    // returns false and leaves the reply untouched.
    if (!c || (c->target == CallTarget::Program ? !env.program : !env.shell)) return false;
    if (c->thread == CallThread::Main) {
        c->run(env, args, *c, reply);
        return true;
    }
    // Task rows are always program rows, because call() refuses services off the main thread, so
    // env.program was checked above. The lambda holds its own copies because it runs after this
    // returns.
    env.program->host.spawn([env, c, args, reply]() mutable { c->run(env, args, *c, reply); });
    return true;
}

std::string not_found_text(const std::string& command) {
    static constexpr std::string_view kService = "plugin:";
    if (command.rfind(kService, 0) != 0) return "Command " + command + " not found";
    // A service names only the command part: the piece after the first "|".
    std::string_view rest = std::string_view(command).substr(kService.size());
    std::size_t bar = rest.find('|');
    // For plugin:dialog|open, rest is dialog|open and the part is open. plugin:a|b|c gives b, and
    // plugin:dialog with no bar gives an empty part.
    std::string_view part = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    return "Command " + std::string(part.substr(0, part.find('|'))) + " not found";
}

}  // namespace mvr::shell
