#pragma once
// What the shell (tray, window, deep links, start with the session, commands) needs of the
// application state and the sync engine, behind one interface: the program wires it to the
// real state, tests to an in-memory one.

#include "errors/app_error.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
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
    virtual nlohmann::json config_json() = 0;

    // Under the settings lock: when the close-to-tray hint was not shown yet, marks it shown,
    // saves "config.json" (result ignored) and answers true; else false.
    virtual bool take_tray_hint() = 0;

    // Signs out; failures are the caller's to ignore.
    virtual Result<void> end_session() = 0;
    // tenant_slug of the signed-in user; none when nobody is signed in or it has none.
    virtual std::optional<std::string> signed_in_tenant() = 0;
    // One mirror cycle; answers the stored job list (JobRow records).
    virtual Result<nlohmann::json> run_mirror_cycle() = 0;

    // Starts the polling loop and the update loop on the runtime.
    virtual void start_background(ShellHost& host) = 0;
};

// An engine kept in memory, with the settings it is given: stands in for the sync engine
// where the program's tests do not need one.
class MemoryEngine : public Engine {
public:
    explicit MemoryEngine(std::filesystem::path data_dir, std::string root_dir)
        : data_dir_(std::move(data_dir)), root_dir_(std::move(root_dir)) {}

    bool paused() const override { return paused_.load(std::memory_order_relaxed); }
    void set_paused(bool p) override { paused_.store(p, std::memory_order_relaxed); }
    std::filesystem::path data_dir() const override { return data_dir_; }
    std::string root_dir() override {
        std::lock_guard<std::mutex> l(m_);
        return root_dir_;
    }
    std::optional<std::string> locale() override {
        std::lock_guard<std::mutex> l(m_);
        return locale_;
    }
    bool autostart() override {
        std::lock_guard<std::mutex> l(m_);
        return autostart_;
    }
    nlohmann::json config_json() override {
        std::lock_guard<std::mutex> l(m_);
        return {{"root_dir", root_dir_},
                {"poll_interval_min", 5},
                {"download_kinds", {"stl", "obj", "ply", "pdf", "image", "other"}},
                {"notifications", true},
                {"sync_window_days", 30},
                {"autostart", autostart_},
                {"retention_months", 0},
                {"locale", locale_ ? nlohmann::json(*locale_) : nlohmann::json(nullptr)},
                {"tray_hint_shown", hint_shown_},
                {"config_version", 1}};
    }
    bool take_tray_hint() override {
        std::lock_guard<std::mutex> l(m_);
        if (hint_shown_) return false;
        hint_shown_ = true;
        return true;
    }
    Result<void> end_session() override {
        std::lock_guard<std::mutex> l(m_);
        tenant_.reset();
        ++sign_outs_;
        return ok();
    }
    std::optional<std::string> signed_in_tenant() override {
        std::lock_guard<std::mutex> l(m_);
        return tenant_;
    }
    Result<nlohmann::json> run_mirror_cycle() override {
        std::lock_guard<std::mutex> l(m_);
        ++cycles_;
        if (!cycle_result_) return AppError::no_session();
        return *cycle_result_;
    }
    void start_background(ShellHost&) override {}

    // Settings and outcomes for tests.
    void set_locale(std::optional<std::string> v) { std::lock_guard<std::mutex> l(m_); locale_ = std::move(v); }
    void set_root_dir(std::string v) { std::lock_guard<std::mutex> l(m_); root_dir_ = std::move(v); }
    void set_autostart(bool v) { std::lock_guard<std::mutex> l(m_); autostart_ = v; }
    void set_tenant(std::optional<std::string> v) { std::lock_guard<std::mutex> l(m_); tenant_ = std::move(v); }
    void set_cycle_result(std::optional<nlohmann::json> v) { std::lock_guard<std::mutex> l(m_); cycle_result_ = std::move(v); }
    bool hint_shown() { std::lock_guard<std::mutex> l(m_); return hint_shown_; }
    int cycles() { std::lock_guard<std::mutex> l(m_); return cycles_; }
    int sign_outs() { std::lock_guard<std::mutex> l(m_); return sign_outs_; }

private:
    std::filesystem::path data_dir_;
    std::atomic<bool> paused_{false};
    std::mutex m_;
    std::string root_dir_;
    std::optional<std::string> locale_;
    bool autostart_ = true;
    bool hint_shown_ = false;
    std::optional<std::string> tenant_;
    std::optional<nlohmann::json> cycle_result_;
    int cycles_ = 0;
    int sign_outs_ = 0;
};

}  // namespace mvr
