/*
 * Implements Engine in memory for tests: each call reads or changes one State through
 * state_.lock(), counts itself and returns whatever outcome a test set beforehand with the set_
 * methods, and the getters below let the test check afterwards what the code under test did. Only
 * the paused flag sits outside State; start_background does nothing.
 */
#pragma once

#include "base/guarded.h"
#include "config/config.h"
#include "errors/app_error.h"
#include "session/events.h"
#include "shell/engine.h"
#include "shell/shell_host.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mvr {

// An engine kept in memory, with the settings it is given: stands in for the sync engine
// where the program's tests do not need one.
class MemoryEngine : public Engine {
public:
    // The settings start from default_config for the given root folder; data_dir_ is only handed
    // back.
    explicit MemoryEngine(std::filesystem::path data_dir, std::string root_dir)
        : data_dir_(std::move(data_dir)), state_(default_config(std::move(root_dir))) {}

    bool paused() const override { return paused_.load(std::memory_order_relaxed); }
    void set_paused(bool p) override { paused_.store(p, std::memory_order_relaxed); }
    std::filesystem::path data_dir() const override { return data_dir_; }
    std::string root_dir() override { return state_.lock()->config.root_dir; }
    std::optional<std::string> locale() override { return state_.lock()->config.locale; }
    bool autostart() override { return state_.lock()->config.autostart; }
    // Goes through config_to_json's text and parses it back, so the JSON shows whatever that
    // serializer writes for the current settings.
    nlohmann::ordered_json config_json() override {
        return nlohmann::ordered_json::parse(config_to_json(state_.lock()->config));
    }
    // True only on the first call while the hint flag is clear; it sets the flag, so later calls
    // give false until replace_config clears it.
    bool take_tray_hint() override {
        auto s = state_.lock();
        if (s->config.tray_hint_shown) return false;
        s->config.tray_hint_shown = true;
        return true;
    }
    // Tenant and user are cleared and the sign-out counted before the set error is checked, so a
    // failing sign-out still leaves no session.
    Result<void> end_session() override {
        auto s = state_.lock();
        s->tenant.reset();
        s->user.reset();
        ++s->sign_outs;
        if (s->sign_out_error) return *s->sign_out_error;
        return ok();
    }
    std::optional<std::string> signed_in_tenant() override { return state_.lock()->tenant; }
    // Each call counts, failed ones too; with no result set, the default, the cycle fails with
    // no_session.
    Result<nlohmann::ordered_json> run_mirror_cycle() override {
        auto s = state_.lock();
        ++s->cycles;
        if (!s->cycle_result) return AppError::no_session();
        return *s->cycle_result;
    }
    void start_background(ShellHost&) override {}

    Config config() override { return state_.lock()->config; }
    void replace_config(Config c) override { state_.lock()->config = std::move(c); }
    // The attempt is recorded first, as the email plus " remember" when asked, so wrong passwords
    // show in logins() too; success stores and returns {"email": email} as the signed-in user.
    Result<nlohmann::ordered_json> login(const std::string& email, const std::string& password,
                                         bool remember) override {
        auto s = state_.lock();
        s->logins.push_back(email + (remember ? " remember" : ""));
        if (password != s->password) return AppError::invalid_credentials();
        s->user = nlohmann::ordered_json{{"email", email}};
        return *s->user;
    }
    // A set error wins; otherwise the user from the last login, or JSON null when there is none,
    // as after end_session.
    Result<nlohmann::ordered_json> restore_session() override {
        auto s = state_.lock();
        if (s->restore_error) return *s->restore_error;
        return s->user ? *s->user : nlohmann::ordered_json(nullptr);
    }
    // run_mirror_cycle takes the state by itself and the collisions are copied out before emit, so
    // the state is not held while the host handles the event; a failed cycle returns before any
    // alert, and an empty collision array sends none.
    Result<nlohmann::ordered_json> poll_now(ShellHost& host) override {
        auto jobs = run_mirror_cycle();
        if (!jobs) return jobs;
        nlohmann::ordered_json collisions = state_.lock()->collisions;
        if (!collisions.empty()) host.emit(events::kAlertCollision, collisions);
        return jobs;
    }
    Result<nlohmann::ordered_json> list_partner_outputs() override {
        auto s = state_.lock();
        if (s->outputs_error) return *s->outputs_error;
        return s->outputs;
    }
    void start_history_download(ShellHost&) override { ++state_.lock()->history_downloads; }

    // Settings and outcomes for tests.
    void set_locale(std::optional<std::string> v) { state_.lock()->config.locale = std::move(v); }
    void set_root_dir(std::string v) { state_.lock()->config.root_dir = std::move(v); }
    void set_autostart(bool v) { state_.lock()->config.autostart = v; }
    void set_tenant(std::optional<std::string> v) { state_.lock()->tenant = std::move(v); }
    void set_cycle_result(std::optional<nlohmann::ordered_json> v) { state_.lock()->cycle_result = std::move(v); }
    void set_collisions(nlohmann::ordered_json v) { state_.lock()->collisions = std::move(v); }
    void set_password(std::string v) { state_.lock()->password = std::move(v); }
    void set_restore_error(std::optional<AppError> e) { state_.lock()->restore_error = std::move(e); }
    void set_sign_out_error(std::optional<AppError> e) { state_.lock()->sign_out_error = std::move(e); }
    void set_partner_outputs(nlohmann::ordered_json v) { state_.lock()->outputs = std::move(v); }
    void set_partner_outputs_error(std::optional<AppError> e) { state_.lock()->outputs_error = std::move(e); }
    bool hint_shown() { return state_.lock()->config.tray_hint_shown; }
    int cycles() { return state_.lock()->cycles; }
    int sign_outs() { return state_.lock()->sign_outs; }
    int history_downloads() { return state_.lock()->history_downloads; }
    std::vector<std::string> logins() { return state_.lock()->logins; }

private:
    struct State {
        explicit State(Config c) : config(std::move(c)) {}
        Config config;
        std::optional<std::string> tenant;
        std::optional<nlohmann::ordered_json> cycle_result;
        nlohmann::ordered_json collisions = nlohmann::ordered_json::array();
        std::string password = "secret";
        std::optional<nlohmann::ordered_json> user;
        // Each, once set, is returned by restore_session, end_session or list_partner_outputs
        // respectively until set back to nullopt.
        std::optional<AppError> restore_error, sign_out_error, outputs_error;
        nlohmann::ordered_json outputs = nlohmann::ordered_json::array();
        int cycles = 0;
        int sign_outs = 0;
        int history_downloads = 0;
        std::vector<std::string> logins;
    };

    std::filesystem::path data_dir_;
    // Kept out of State and accessed relaxed, so paused() and set_paused never go through
    // state_.lock().
    std::atomic<bool> paused_{false};
    Guarded<State> state_;
};

}  // namespace mvr
