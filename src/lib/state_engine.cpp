/*
 * Answers the shell's engine calls from one shared AppState. Settings go under its config_lock,
 * the session under session_lock and the database under db_mutex, while the pause flag is a
 * relaxed atomic. Records from the session and mirror code become JSON by writing them and parsing
 * the text back. HostEvents passes events and notices on to the ShellHost, and background work is
 * handed to the Runtime.
 */
#include "lib/state_engine.h"

#include "api/interface_records.h"
#include "config/config.h"
#include "db/database.h"
#include "session/history.h"
#include "session/mirror_cycle.h"
#include "session/notifications.h"
#include "session/polling.h"
#include "session/session.h"

namespace mvr::shell {
using nlohmann::json;

// Always answers no error, whatever the host does with the event.
std::optional<std::string> HostEvents::emit(std::string_view event, std::string_view payload_json) {
    host_.emit_json_text(std::string(event), std::string(payload_json));
    return std::nullopt;
}

std::optional<std::string> HostEvents::show(std::string_view title, std::string_view body) {
    host_.notify(std::string(title), std::string(body));
    return std::nullopt;
}

StateEngine::StateEngine(std::unique_ptr<AppState> state, ShellHost& host, Runtime& runtime)
    : state_(std::move(state)), events_(host), runtime_(runtime) {}

bool StateEngine::paused() const { return state_->paused.load(std::memory_order_relaxed); }
void StateEngine::set_paused(bool p) { state_->paused.store(p, std::memory_order_relaxed); }
std::filesystem::path StateEngine::data_dir() const { return state_->data_dir; }

std::string StateEngine::root_dir() {
    std::lock_guard<std::mutex> l(state_->config_lock);
    return state_->config.root_dir;
}

std::optional<std::string> StateEngine::locale() {
    std::lock_guard<std::mutex> l(state_->config_lock);
    return state_->config.locale;
}

bool StateEngine::autostart() {
    std::lock_guard<std::mutex> l(state_->config_lock);
    return state_->config.autostart;
}

// config() copies the record under the lock, so the serializing runs after the lock is released.
json StateEngine::config_json() { return json::parse(config_to_json(config())); }

bool StateEngine::take_tray_hint() {
    std::lock_guard<std::mutex> l(state_->config_lock);
    if (state_->config.tray_hint_shown) return false;
    state_->config.tray_hint_shown = true;
    (void)save_config(state_->data_dir / "config.json", state_->config);
    return true;
}

Result<void> StateEngine::end_session() { return mvr::end_session(*state_); }

std::optional<std::string> StateEngine::signed_in_tenant() {
    std::lock_guard<std::mutex> l(state_->session_lock);
    if (!state_->session) return std::nullopt;
    return state_->session->me.tenant_slug;
}

Result<json> StateEngine::run_mirror_cycle() {
    auto summary = MVR_TRY(mvr::run_mirror_cycle(*state_));
    return json::parse(write_json(summary.jobs));
}

void StateEngine::start_background(ShellHost&) { start_poll_loop(handle()); }

Config StateEngine::config() {
    std::lock_guard<std::mutex> l(state_->config_lock);
    return state_->config;
}

void StateEngine::replace_config(Config c) {
    std::lock_guard<std::mutex> l(state_->config_lock);
    state_->config = std::move(c);
}

Result<json> StateEngine::login(const std::string& email, const std::string& password, bool remember) {
    auto user = MVR_TRY(login_with_password(*state_, email, password, remember));
    return json::parse(write_json(user));
}

Result<json> StateEngine::restore_session() {
    auto user = MVR_TRY(restore_saved_session(*state_));
    return json::parse(write_json(user));
}

// The same cycle as run_mirror_cycle, but it also keeps the cycle's collisions, so the caller can
// report them after it has the job list.
Result<CycleReport> StateEngine::run_reported_cycle() {
    auto summary = MVR_TRY(mvr::run_mirror_cycle(*state_));
    return CycleReport{json::parse(write_json(summary.jobs)), json::parse(write_json(summary.collisions))};
}

void StateEngine::report_collisions(ShellHost&, const json& collisions) {
    std::vector<CollisionItem> items;
    // A value that is not an array, and any entry that is not an object, is skipped; a missing
    // field becomes empty. [{"filename":"a.pdf"}, 3] gives one item with filename "a.pdf" and an
    // empty path.
    if (collisions.is_array())
        for (const auto& c : collisions)
            if (c.is_object())
                items.push_back({c.value("filename", std::string()), c.value("path", std::string())});
    auto app = handle();
    mvr::report_collisions(app, items);
}

Result<json> StateEngine::list_partner_outputs() {
    std::vector<PartnerOutputRow> rows;
    {
        std::lock_guard<std::mutex> l(state_->db_mutex);
        // The lock covers only the query for the newest 500 rows. On error MVR_TRY returns and the
        // guard releases the lock, and serializing runs unlocked.
        rows = MVR_TRY(list_recent_partner_outputs(state_->db, 500));
    }
    return json::parse(write_json(rows));
}

void StateEngine::start_history_download(ShellHost&) {
    // The task captures this engine, so the engine must outlive it; the call returns without
    // waiting.
    runtime_.spawn("download_all_history", [this] {
        auto app = handle();
        run_history_download(app);
    });
}

}  // namespace mvr::shell
