/*
 * Implements the shell's Engine by forwarding to the session functions over the one AppState.
 * Settings are read and written under the config lock, the signed-in session under the signin
 * lock, and the paused flag is an atomic. Records are turned into JSON text by write_json or
 * config_to_json and parsed back into ordered_json, so members keep the order the writer gives
 * them. Background work (the poll loop and the history download) receives an AppHandle that
 * bundles the state, the event sink, the notifier and runtime_.
 */
#include "shell/app_engine.h"

#include "api/interface_records.h"
#include "session/history.h"
#include "session/mirror_cycle.h"
#include "session/notifications.h"
#include "session/partner_outputs.h"
#include "session/polling.h"
#include "session/session.h"

namespace mvr::shell {
using json = nlohmann::ordered_json;

// Always reports success: the host's emit gives no result to pass on.
std::optional<std::string> AppEngine::HostEvents::emit(std::string_view event, std::string_view payload_json) {
    host_.emit_json_text(std::string(event), std::string(payload_json));
    return std::nullopt;
}

std::optional<std::string> AppEngine::HostNotifier::show(std::string_view title, std::string_view body) {
    return host_.show_notification(std::string(title), std::string(body));
}

// runtime_ is built from state_->clock. This works only because state_ is declared, and so
// initialised, before runtime_.
AppEngine::AppEngine(std::unique_ptr<AppState> state, ShellHost& host)
    : state_(std::move(state)), events_(host), notifier_(host), runtime_(state_->clock) {}

// Runtime is shut down before any member is destroyed, so spawned tasks that use this (see
// start_history_download) do not run past state_.
AppEngine::~AppEngine() { runtime_.shutdown(); }

// Relaxed order is enough because the flag guards no other data.
bool AppEngine::paused() const { return state_->paused.load(std::memory_order_relaxed); }
void AppEngine::set_paused(bool p) { state_->paused.store(p, std::memory_order_relaxed); }
std::filesystem::path AppEngine::data_dir() const { return state_->data_dir; }

std::string AppEngine::root_dir() { return state_->config.lock()->root_dir; }

std::optional<std::string> AppEngine::locale() { return state_->config.lock()->locale; }

bool AppEngine::autostart() { return state_->config.lock()->autostart; }

nlohmann::ordered_json AppEngine::config_json() { return json::parse(config_to_json(config())); }

// The check and the set happen under one lock, so only the first caller gets true. The save's
// result is discarded, and the flag stays set in memory either way.
bool AppEngine::take_tray_hint() {
    auto config = state_->config.lock();
    if (config->tray_hint_shown) return false;
    config->tray_hint_shown = true;
    (void)save_config(state_->data_dir / "config.json", *config);
    return true;
}

Result<void> AppEngine::end_session() { return mvr::end_session(*state_); }

std::optional<std::string> AppEngine::signed_in_tenant() {
    auto in = state_->signin.lock();
    if (!in->session) return std::nullopt;
    return in->session->me.tenant_slug;
}

// Unlike poll_now, this reports no collisions, clashes or unfetched files. It returns only the job
// rows.
Result<nlohmann::ordered_json> AppEngine::run_mirror_cycle() {
    auto summary = MVR_TRY(mvr::run_mirror_cycle(*state_));
    return json::parse(write_json(summary.jobs));
}

void AppEngine::start_background(ShellHost&) { start_poll_loop(handle()); }

Config AppEngine::config() { return *state_->config.lock(); }

void AppEngine::replace_config(Config c) { *state_->config.lock() = std::move(c); }

Result<nlohmann::ordered_json> AppEngine::login(const std::string& email, const std::string& password, bool remember) {
    auto user = MVR_TRY(login_with_password(*state_, email, password, remember));
    return json::parse(write_json(user));
}

Result<nlohmann::ordered_json> AppEngine::restore_session() {
    auto user = MVR_TRY(restore_saved_session(*state_));
    return json::parse(write_json(user));
}

// Runs the same cycle as run_mirror_cycle, then sends the summary's collisions, standing clashes
// and unfetched files through the handle's events and notices before it returns the job rows.
Result<nlohmann::ordered_json> AppEngine::poll_now(ShellHost&) {
    auto summary = MVR_TRY(mvr::run_mirror_cycle(*state_));
    auto app = handle();
    report_collisions(app, summary.collisions);
    report_standing_clashes(app, summary.standing);
    report_unfetched(app, summary.unfetched, summary.first_unfetched);
    return json::parse(write_json(summary.jobs));
}

Result<nlohmann::ordered_json> AppEngine::list_partner_outputs() {
    auto rows = MVR_TRY(list_partner_output_rows(*state_));
    return json::parse(write_json(rows));
}

// Returns at once. The task captures this, and the destructor's runtime shutdown keeps it from
// outliving the engine.
void AppEngine::start_history_download(ShellHost&) {
    runtime_.spawn("history", [this] {
        auto app = handle();
        run_history_download(app);
    });
}

}  // namespace mvr::shell
