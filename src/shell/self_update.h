#pragma once
// The program's one update service, bound to the shell: its events, notices, language and
// the end of the program after an install.

#include "shell/engine.h"
#include "shell/shell_host.h"
#include "update/update_service.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mvr::shell {

// The hooks of the shell: `update:available` to the page, notices through the desktop,
// the language of the `locale` setting, and host.quit(0) after a successful install.
// `before_start` runs right before the new version is started (true) and when starting it
// failed (false); setup releases the single-instance guard there.
// `started` tells whether the new version (its process id) has taken the guard.
update::UpdateHooks self_update_hooks(ShellHost& host, Engine& engine, std::function<void(bool)> before_start = {},
                                      std::function<bool(int)> started = {});

// The service that the commands and the tray item use; none until setup installs one.
void install_self_update(std::shared_ptr<update::UpdateService> service);
std::shared_ptr<update::UpdateService> self_update();

// Setup: installs the service and starts the update loop (first check after 15 seconds).
// The updater is built at each check from the context's endpoints and key, the running
// version and this platform.
void start_self_update(ShellHost& host, Engine& engine, std::vector<std::string> endpoints, std::string pubkey,
                       std::function<void(bool)> before_start, std::function<bool(int)> started = {});

// What earlier runs left: package files in the temporary folder and the folders of an
// install cut short beside the program's folder. For the agent that holds the guard.
void remove_update_leftovers();

}  // namespace mvr::shell
