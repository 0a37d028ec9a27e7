/*
 * Defines the engine of the running program, which owns the AppState and answers the shell's
 * Engine calls from it. Two small adapters route the sync engine's events and notices to the
 * ShellHost given at construction. handle() bundles the state, the adapters and the runtime for
 * the session functions and the background tasks. The host must outlive the engine, because both
 * adapters keep a reference to it.
 */
#pragma once
// The engine of the running program: the shell's Engine over the one AppState, with the
// sync engine's events and notices going through the shell.

#include "session/app_state.h"
#include "session/events.h"
#include "session/runtime.h"
#include "shell/engine.h"
#include "shell/shell_host.h"

#include <memory>

namespace mvr::shell {

class AppEngine final : public Engine {
public:
    AppEngine(std::unique_ptr<AppState> state, ShellHost& host);
    ~AppEngine() override;

    bool paused() const override;
    void set_paused(bool paused) override;
    std::filesystem::path data_dir() const override;
    std::string root_dir() override;
    std::optional<std::string> locale() override;
    bool autostart() override;
    nlohmann::ordered_json config_json() override;
    bool take_tray_hint() override;
    Result<void> end_session() override;
    std::optional<std::string> signed_in_tenant() override;
    Result<nlohmann::ordered_json> run_mirror_cycle() override;
    void start_background(ShellHost& host) override;

    Config config() override;
    void replace_config(Config config) override;
    Result<nlohmann::ordered_json> login(const std::string& email, const std::string& password, bool remember) override;
    Result<nlohmann::ordered_json> restore_session() override;
    Result<nlohmann::ordered_json> poll_now(ShellHost& host) override;
    Result<nlohmann::ordered_json> list_partner_outputs() override;
    void start_history_download(ShellHost& host) override;

    // Each call builds a fresh handle of references to members, so it is valid only while this
    // engine lives.
    AppState& state() { return *state_; }
    AppHandle handle() { return AppHandle{*state_, events_, notifier_, runtime_}; }

private:
    class HostEvents final : public EventSink {
    public:
        explicit HostEvents(ShellHost& h) : host_(h) {}
        std::optional<std::string> emit(std::string_view event, std::string_view payload_json) override;

    private:
        ShellHost& host_;
    };
    class HostNotifier final : public Notifier {
    public:
        explicit HostNotifier(ShellHost& h) : host_(h) {}
        std::optional<std::string> show(std::string_view title, std::string_view body) override;

    private:
        ShellHost& host_;
    };

    // Declaration order is relied on: state_ must come before runtime_, which is built from
    // state_->clock. runtime_, declared last, is destroyed first.
    std::unique_ptr<AppState> state_;
    HostEvents events_;
    HostNotifier notifier_;
    Runtime runtime_;
};

}  // namespace mvr::shell
