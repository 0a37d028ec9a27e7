/*
 * Turns tray menu choices, window closing and the autostart setting into calls on the engine and
 * the shell host. Opening the folder, updating and logging out go through host.spawn, so the menu
 * handler returns before they finish, while pausing, showing the window and quitting run at once.
 * Closing the main window only schedules the tray hint. Autostart is written only for a program
 * counted as installed, or when the desktop-entries variable is exactly "1".
 */
#include "shell/actions.h"

#include "base/log.h"
#include "platform/autostart.h"
#include "platform/program.h"
#include "session/events.h"
#include "shell/self_update.h"
#include "shell/texts.h"
#include "update/installer.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace mvr::shell {
namespace fs = std::filesystem;

void on_tray_menu_event(ShellHost& host, Engine& engine, const std::string& id) {
    auto log = logs::get(logs::kLib);
    if (id == "show") {
        host.show_main_window();
    } else if (id == "open_folder") {
        // Host and engine are captured by reference, so both must outlive the spawned task.
        host.spawn([&host, &engine] { tray_open_folder(host, engine); });
    } else if (id == "toggle_polling") {
        // now is the new paused state; the emitted value is true when polling has just been
        // paused.
        bool now = !engine.paused();
        engine.set_paused(now);
        log->info("polling {}", now ? "sospeso" : "ripreso");
        host.emit(events::kPollingChanged, now);
    } else if (id == "open_settings") {
        host.show_main_window();
        host.emit(events::kTrayOpenSettings, nullptr);
    } else if (id == "update_app") {
        host.spawn([&host, &engine] { tray_update_app(host, engine); });
    } else if (id == "logout") {
        host.spawn([&host, &engine] { tray_logout(host, engine); });
    } else if (id == "quit") {
        log->info("uscita dal menu tray");
        host.quit(0);
    } else {
        // Unknown ids only leave a debug line, escaped since the id comes from the menu event.
        log->debug("voce menu tray non gestita: {}", log_escape(id));
    }
}

void on_main_window_close(ShellHost& host, Engine& engine) {
    host.spawn([&host, &engine] { show_tray_hint_once(host, engine); });
}

void show_tray_hint_once(ShellHost& host, Engine& engine) {
    // The notice is shown only when take_tray_hint returns true.
    if (!engine.take_tray_hint()) return;
    Lang lang = lang_of(engine.locale());
    host.notify(kProductName, tray_hint_body(lang));
}

void tray_open_folder(ShellHost& host, Engine& engine) {
    fs::path root = engine.root_dir();
    std::error_code ec;
    // Creating the root first lets the folder open even before any sync has made it; a failure
    // here is left for open_folder to report.
    fs::create_directories(root, ec);
    auto r = host.open_folder(root);
    if (!r) logs::get(logs::kLib)->warn("apri cartella fallito: {}", log_escape(r.error().text()));
}

void tray_logout(ShellHost& host, Engine& engine) {
    (void)engine.end_session();
    host.show_main_window();
    host.emit(events::kTrayLogout, nullptr);
}

void tray_update_app(ShellHost&, Engine&) {
    if (auto service = self_update()) service->tray_update_app();
}

bool registers_desktop_entries() {
    // Any value other than "1" falls through to the installed-program check.
    if (const char* asked = std::getenv(kDesktopEntriesVariable); asked && std::string_view(asked) == "1") return true;
    auto program = platform::program_path();
    return program && update::is_installed_program(*program);
}

void apply_autostart(bool enable) {
    // A program started from its build tree leaves the entry alone: it would point into a
    // tree that may go, or take the installed copy's away.
    if (!registers_desktop_entries()) {
        logs::get(logs::kLib)->debug("programma non installato: avvio automatico ({}) non applicato", enable);
        return;
    }
    auto program = platform::program_path();
    // A missing program path becomes an I/O error, so it is logged the same way as a failed
    // autostart call.
    Result<void> r = program ? platform::set_autostart(kProductName, *program, enable)
                             : Result<void>(AppError::io("percorso del programma sconosciuto"));
    if (!r)
        logs::get(logs::kLib)
            ->warn("autostart ({}) non applicato: {}", enable ? "true" : "false", log_escape(r.error().text()));
}

void apply_autostart_from_config(Engine& engine) { apply_autostart(engine.autostart()); }

}  // namespace mvr::shell
