#pragma once
// What the shell (tray, window, deep links, start with the session, commands) needs of the
// application state and the sync engine, behind one interface: the program wires it to the
// real state, tests to an in-memory one (support/memory_engine.h).

#include "config/config.h"
#include "errors/app_error.h"
#include "shell/shell_host.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace mvr {

class ShellHost;

class Engine {
public:
    virtual ~Engine() = default;

    virtual bool paused() const = 0;
    virtual void set_paused(bool paused) = 0;
    virtual std::filesystem::path data_dir() const = 0;

    // Copies of settings values, each under the settings lock.
    virtual std::string root_dir() = 0;
    virtual std::optional<std::string> locale() = 0;
    virtual bool autostart() = 0;
    // The whole settings record as the page reads it.
    virtual nlohmann::ordered_json config_json() = 0;

    // Under the settings lock: when the close-to-tray hint was not shown yet, marks it shown,
    // saves "config.json" (result ignored) and answers true; else false.
    virtual bool take_tray_hint() = 0;

    // Signs out; failures are the caller's to ignore.
    virtual Result<void> end_session() = 0;
    // tenant_slug of the signed-in user; none when nobody is signed in or it has none.
    virtual std::optional<std::string> signed_in_tenant() = 0;
    // One mirror cycle; answers the stored job list (JobRow records).
    virtual Result<nlohmann::ordered_json> run_mirror_cycle() = 0;

    // Starts the polling loop on the runtime (the update loop is setup's: shell/self_update.h).
    virtual void start_background(ShellHost& host) = 0;

    // What the command bodies hand over to.
    // A copy of the whole settings record, and its replacement, each under the settings lock.
    virtual Config config() = 0;
    virtual void replace_config(Config config) = 0;
    // login_with_password: the signed-in user's UserInfo, or the sign-in's error.
    virtual Result<nlohmann::ordered_json> login(const std::string& email, const std::string& password,
                                                 bool remember) = 0;
    // restore_saved_session: UserInfo, or null when nothing is saved.
    virtual Result<nlohmann::ordered_json> restore_session() = 0;
    // One regular mirror cycle, then report_collisions of its new clashes (`alert:collision`
    // and the clash notice, nothing for none); answers the stored JobRow list.
    virtual Result<nlohmann::ordered_json> poll_now(ShellHost& host) = 0;
    // list_partner_output_rows: the newest 500 PartnerOutputRow records, or `Db`.
    virtual Result<nlohmann::ordered_json> list_partner_outputs() = 0;
    // Starts the full-history download as a task of its own and returns at once.
    virtual void start_history_download(ShellHost& host) = 0;
};

}  // namespace mvr
