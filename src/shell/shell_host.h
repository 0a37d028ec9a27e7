#pragma once
// What the native shell offers to the tray, deep-link and command code: events to the page,
// the main window, the opener, notifications, the task runtime and the end of the program.
// The GTK shell implements it; tests use a recording one.

#include "errors/app_error.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mvr {

class ShellHost {
public:
    virtual ~ShellHost() = default;

    // Sends an event to every listener of the page; fire-and-forget, any thread. The payload
    // keeps the order of its members (a record's members in declaration order), so no
    // sorting JSON type is on the way to the page.
    virtual void emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
    // The same with the payload's JSON text as it stands.
    virtual void emit_json_text(const std::string& event, const std::string& payload_json) {
        emit(event, nlohmann::ordered_json::parse(payload_json, nullptr, false));
    }
    // Shows and focuses the window "main"; nothing when there is none. Any thread.
    virtual void show_main_window() = 0;
    // The desktop's default handler for a folder or a web page.
    virtual Result<void> open_folder(const std::filesystem::path& folder) = 0;
    virtual Result<void> open_url(const std::string& url) = 0;
    // A desktop notification; failures are dropped.
    virtual void notify(const std::string& title, const std::string& body) = 0;
    // The same, waiting for the notification service: its failure text, or nothing once the
    // notice is shown. Not on the main thread.
    virtual std::optional<std::string> show_notification(const std::string& title, const std::string& body) = 0;
    // Runs a task on the asynchronous runtime without keeping a handle.
    virtual void spawn(std::function<void()> task) = 0;
    // Ends the program at once with this exit code, without waiting for running tasks.
    [[noreturn]] virtual void quit(int code) = 0;
};

}  // namespace mvr
