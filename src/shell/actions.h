#pragma once
// The tray menu, the close request of the main window and start with the user's session.

#include "shell/engine.h"
#include "shell/shell_host.h"

#include <filesystem>
#include <string>

namespace mvr::shell {

// The tray menu handler, by the id of the clicked item. Main thread.
void on_tray_menu_event(ShellHost& host, Engine& engine, const std::string& item_id);
// The close request of the window "main": the caller cancels the close and hides the
// window, then calls this.
void on_main_window_close(ShellHost& host, Engine& engine);

// Tasks of the tray (run on the runtime).
void show_tray_hint_once(ShellHost& host, Engine& engine);
void tray_open_folder(ShellHost& host, Engine& engine);
void tray_logout(ShellHost& host, Engine& engine);
// The tray item update_app; the self-update fills it in.
void tray_update_app(ShellHost& host, Engine& engine);

// The variable that lets a program started from its build tree write the start-with-session
// entry and the `mvr` link handler ("1"); an installed copy writes them in any case.
inline constexpr const char* kDesktopEntriesVariable = "MVR_DESKTOP_ENTRIES";
// Whether the running program keeps those entries: an installed copy (its folder's mark), or
// one whose environment asks for it.
bool registers_desktop_entries();

// Writes or removes the start-with-session entry for the running program; failures are logged.
// A program that does not keep the desktop's entries (registers_desktop_entries) leaves it.
void apply_autostart(bool enable);
void apply_autostart_from_config(Engine& engine);

}  // namespace mvr::shell
