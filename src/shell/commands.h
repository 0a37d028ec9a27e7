#pragma once
// The bodies of the program's commands. The registry of page calls (shell/call_registry.cpp)
// reads and checks the arguments, decides the thread and answers: a value resolves the call
// with its JSON (null when the command has no result), an AppError rejects it with the error
// object.

#include "config/config.h"
#include "errors/app_error.h"
#include "shell/command_env.h"
#include "shell/reply.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace mvr::shell {

using CommandResult = Result<nlohmann::ordered_json>;

// Tasks
CommandResult cmd_login(CommandEnv& env, const std::string& email, const std::string& password, bool remember);
CommandResult cmd_logout(CommandEnv& env);
CommandResult cmd_restore_session(CommandEnv& env);
CommandResult cmd_poll_now(CommandEnv& env);
CommandResult cmd_get_config(CommandEnv& env);
CommandResult cmd_set_config(CommandEnv& env, Config next);
CommandResult cmd_open_folder(CommandEnv& env, const std::string& path);
CommandResult cmd_read_logs(CommandEnv& env, uint64_t max_lines);
CommandResult cmd_export_log(CommandEnv& env, const std::string& dest);
CommandResult cmd_check_update(CommandEnv& env);
// Answers once the new version holds the guard; the program then ends (update/installer.h).
CommandResult cmd_apply_update(CommandEnv& env, Reply& reply);

// Main thread
CommandResult cmd_set_polling_paused(CommandEnv& env, bool paused);
CommandResult cmd_is_polling_paused(CommandEnv& env);
CommandResult cmd_list_partner_outputs(CommandEnv& env);
CommandResult cmd_download_all_history(CommandEnv& env);
CommandResult cmd_open_job_scheda(CommandEnv& env, const std::string& job_id);
CommandResult cmd_open_logs_folder(CommandEnv& env);

}  // namespace mvr::shell
