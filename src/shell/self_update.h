#pragma once
// The program's one update service, bound to the shell: its events, notices, language and
// the end of the program after an install.

#include "shell/engine.h"
#include "shell/shell_host.h"
#include "update/swap.h"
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
update::UpdateHooks self_update_hooks(ShellHost& host, Engine& engine, std::function<void(bool)> before_start = {});

// The service that the commands and the tray item use; none until setup installs one.
void install_self_update(std::shared_ptr<update::UpdateService> service);
std::shared_ptr<update::UpdateService> self_update();

// Setup: installs the service and starts the update loop (first check after 15 seconds).
// The updater is built at each check from the context's endpoints and key, the running
// version and this platform.
void start_self_update(ShellHost& host, Engine& engine, std::vector<std::string> endpoints, std::string pubkey,
                       std::function<void(bool)> before_start);

// What earlier runs left: package files in the temporary folder and the folders of an
// install cut short beside the program's folder. For the agent that holds the guard.
void remove_update_leftovers();

// The start's look at an update under way (update/swap.h): completes or undoes what an
// update cut short left, unless its watcher is at work.
update::SwapSettled settle_update_at_start();

// Once this program has shown that it works: the start after a swap (`settled` Proving)
// lets the old copy go once it has gone on working for the probation; a new version on trial
// whose watcher is gone finishes its own trial after the probation (on a thread of its own,
// which checks every few seconds).
void update_after_working(const update::SwapSettled& settled);

// The program ends normally (exit code 0): a start after a swap that has worked lets the old
// copy go now.
void update_at_ordinary_end();

}  // namespace mvr::shell
