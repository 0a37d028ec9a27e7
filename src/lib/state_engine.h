/*
 * Turns the shell into the sync engine's host: StateEngine implements Engine over one owned
 * AppState, a HostEvents object, and a Runtime that it borrows. HostEvents forwards the engine's
 * events and notifications to the ShellHost it refers to, which must outlive it. handle() hands
 * the session code that same state, the one HostEvents object in both of its roles, and the
 * runtime.
 */
#pragma once
// The engine of the running program: the one AppState with the sync engine's operations,
// the task runtime, and the shell as the engine's event sink and notifier.

#include "lib/engine.h"
#include "lib/shell_host.h"
#include "session/app_state.h"
#include "session/events.h"
#include "session/runtime.h"

#include <memory>

namespace mvr::shell {

// Events and notifications of the engine, through the shell.
class HostEvents final : public EventSink, public Notifier {
public:
    explicit HostEvents(ShellHost& host) : host_(host) {}
    std::optional<std::string> emit(std::string_view event, std::string_view payload_json) override;
    std::optional<std::string> show(std::string_view title, std::string_view body) override;

private:
    // Held by reference, so the ShellHost passed to the constructor has to stay alive as long as
    // this object.
    ShellHost& host_;
};

class StateEngine final : public Engine {
public:
    StateEngine(std::unique_ptr<AppState> state, ShellHost& host, Runtime& runtime);

    AppState& state() { return *state_; }
    // events_ is passed twice, once as the EventSink and once as the Notifier, because HostEvents
    // derives from both.
    AppHandle handle() { return AppHandle{*state_, events_, events_, runtime_}; }

    bool paused() const override;
    void set_paused(bool paused) override;
    std::filesystem::path data_dir() const override;
    std::string root_dir() override;
    std::optional<std::string> locale() override;
    bool autostart() override;
    nlohmann::json config_json() override;
    bool take_tray_hint() override;
    Result<void> end_session() override;
    std::optional<std::string> signed_in_tenant() override;
    Result<nlohmann::json> run_mirror_cycle() override;
    void start_background(ShellHost& host) override;
    Config config() override;
    void replace_config(Config config) override;
    Result<nlohmann::json> login(const std::string& email, const std::string& password, bool remember) override;
    Result<nlohmann::json> restore_session() override;
    Result<CycleReport> run_reported_cycle() override;
    void report_collisions(ShellHost& host, const nlohmann::json& collisions) override;
    Result<nlohmann::json> list_partner_outputs() override;
    void start_history_download(ShellHost& host) override;

private:
    std::unique_ptr<AppState> state_;
    // Declared after state_, so it is built after state_ and destroyed before it.
    HostEvents events_;
    Runtime& runtime_;
};

}  // namespace mvr::shell
