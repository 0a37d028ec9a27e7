#pragma once
// What the shell (tray, window, deep links, start with the session, commands) needs of the
// application state and the sync engine, behind one interface: the program wires it to the
// real state, tests to an in-memory one.

#include "config/config.h"
#include "errors/app_error.h"
#include "lib/shell_host.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

    // Starts the polling loop on the runtime (the update loop is setup's: lib/self_update.h).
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

// An engine kept in memory, with the settings it is given: stands in for the sync engine
// where the program's tests do not need one.
class MemoryEngine : public Engine {
public:
    explicit MemoryEngine(std::filesystem::path data_dir, std::string root_dir)
        : data_dir_(std::move(data_dir)), config_(default_config(std::move(root_dir))) {}

    bool paused() const override { return paused_.load(std::memory_order_relaxed); }
    void set_paused(bool p) override { paused_.store(p, std::memory_order_relaxed); }
    std::filesystem::path data_dir() const override { return data_dir_; }
    std::string root_dir() override {
        std::lock_guard<std::mutex> l(m_);
        return config_.root_dir;
    }
    std::optional<std::string> locale() override {
        std::lock_guard<std::mutex> l(m_);
        return config_.locale;
    }
    bool autostart() override {
        std::lock_guard<std::mutex> l(m_);
        return config_.autostart;
    }
    nlohmann::ordered_json config_json() override {
        std::lock_guard<std::mutex> l(m_);
        return nlohmann::ordered_json::parse(config_to_json(config_));
    }
    bool take_tray_hint() override {
        std::lock_guard<std::mutex> l(m_);
        if (config_.tray_hint_shown) return false;
        config_.tray_hint_shown = true;
        return true;
    }
    Result<void> end_session() override {
        std::lock_guard<std::mutex> l(m_);
        tenant_.reset();
        user_.reset();
        ++sign_outs_;
        if (sign_out_error_) return *sign_out_error_;
        return ok();
    }
    std::optional<std::string> signed_in_tenant() override {
        std::lock_guard<std::mutex> l(m_);
        return tenant_;
    }
    Result<nlohmann::ordered_json> run_mirror_cycle() override {
        std::lock_guard<std::mutex> l(m_);
        ++cycles_;
        if (!cycle_result_) return AppError::no_session();
        return *cycle_result_;
    }
    void start_background(ShellHost&) override {}

    Config config() override {
        std::lock_guard<std::mutex> l(m_);
        return config_;
    }
    void replace_config(Config c) override {
        std::lock_guard<std::mutex> l(m_);
        config_ = std::move(c);
    }
    Result<nlohmann::ordered_json> login(const std::string& email, const std::string& password,
                                         bool remember) override {
        std::lock_guard<std::mutex> l(m_);
        logins_.push_back(email + (remember ? " remember" : ""));
        if (password != password_) return AppError::invalid_credentials();
        user_ = nlohmann::ordered_json{{"email", email}};
        return *user_;
    }
    Result<nlohmann::ordered_json> restore_session() override {
        std::lock_guard<std::mutex> l(m_);
        if (restore_error_) return *restore_error_;
        return user_ ? *user_ : nlohmann::ordered_json(nullptr);
    }
    Result<nlohmann::ordered_json> poll_now(ShellHost& host) override {
        auto jobs = run_mirror_cycle();
        if (!jobs) return jobs;
        nlohmann::ordered_json collisions;
        {
            std::lock_guard<std::mutex> l(m_);
            collisions = collisions_;
        }
        if (!collisions.empty()) host.emit("alert:collision", collisions);
        return jobs;
    }
    Result<nlohmann::ordered_json> list_partner_outputs() override {
        std::lock_guard<std::mutex> l(m_);
        if (outputs_error_) return *outputs_error_;
        return outputs_;
    }
    void start_history_download(ShellHost&) override {
        std::lock_guard<std::mutex> l(m_);
        ++history_downloads_;
    }

    // Settings and outcomes for tests.
    void set_locale(std::optional<std::string> v) {
        std::lock_guard<std::mutex> l(m_);
        config_.locale = std::move(v);
    }
    void set_root_dir(std::string v) {
        std::lock_guard<std::mutex> l(m_);
        config_.root_dir = std::move(v);
    }
    void set_autostart(bool v) {
        std::lock_guard<std::mutex> l(m_);
        config_.autostart = v;
    }
    void set_tenant(std::optional<std::string> v) {
        std::lock_guard<std::mutex> l(m_);
        tenant_ = std::move(v);
    }
    void set_cycle_result(std::optional<nlohmann::ordered_json> v) {
        std::lock_guard<std::mutex> l(m_);
        cycle_result_ = std::move(v);
    }
    void set_collisions(nlohmann::ordered_json v) {
        std::lock_guard<std::mutex> l(m_);
        collisions_ = std::move(v);
    }
    void set_password(std::string v) {
        std::lock_guard<std::mutex> l(m_);
        password_ = std::move(v);
    }
    void set_restore_error(std::optional<AppError> e) {
        std::lock_guard<std::mutex> l(m_);
        restore_error_ = std::move(e);
    }
    void set_sign_out_error(std::optional<AppError> e) {
        std::lock_guard<std::mutex> l(m_);
        sign_out_error_ = std::move(e);
    }
    void set_partner_outputs(nlohmann::ordered_json v) {
        std::lock_guard<std::mutex> l(m_);
        outputs_ = std::move(v);
    }
    void set_partner_outputs_error(std::optional<AppError> e) {
        std::lock_guard<std::mutex> l(m_);
        outputs_error_ = std::move(e);
    }
    bool hint_shown() {
        std::lock_guard<std::mutex> l(m_);
        return config_.tray_hint_shown;
    }
    int cycles() {
        std::lock_guard<std::mutex> l(m_);
        return cycles_;
    }
    int sign_outs() {
        std::lock_guard<std::mutex> l(m_);
        return sign_outs_;
    }
    int history_downloads() {
        std::lock_guard<std::mutex> l(m_);
        return history_downloads_;
    }
    std::vector<std::string> logins() {
        std::lock_guard<std::mutex> l(m_);
        return logins_;
    }

private:
    std::filesystem::path data_dir_;
    std::atomic<bool> paused_{false};
    std::mutex m_;
    Config config_;
    std::optional<std::string> tenant_;
    std::optional<nlohmann::ordered_json> cycle_result_;
    nlohmann::ordered_json collisions_ = nlohmann::ordered_json::array();
    std::string password_ = "secret";
    std::optional<nlohmann::ordered_json> user_;
    std::optional<AppError> restore_error_, sign_out_error_, outputs_error_;
    nlohmann::ordered_json outputs_ = nlohmann::ordered_json::array();
    int cycles_ = 0;
    int sign_outs_ = 0;
    int history_downloads_ = 0;
    std::vector<std::string> logins_;
};

}  // namespace mvr
