#pragma once
// The window "main" with its web view, the program's own content scheme, the page bridge,
// the tray icon, notifications and the dialogs, over GTK 3 and WebKitGTK.

#include "session/runtime.h"
#include "shell/content.h"
#include "shell/engine.h"
#include "shell/shell_host.h"
#include "shell/texts.h"

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

namespace mvr::shell {

class GtkShell final : public ShellHost {
public:
    explicit GtkShell(const AppContent& content);
    ~GtkShell() override;

    // Creates the window "main" and loads its page; main thread, after gtk_init.
    void create_window();
    // From now on page commands reach the program's dispatcher and the window's close
    // request hides it.
    void attach(Engine& engine);
    // Tasks run on this runtime from now on, so that its shutdown joins them; until then
    // each runs on a detached thread of its own.
    void set_runtime(Runtime& runtime);
    // Hides the window "main" and drops a show still waiting for its page (a start that failed).
    void withdraw_main_window();
    // Runs `fn` once on the main loop when the program has shown that it works: the page has
    // loaded in the window, or, with the window hidden at start, the main loop runs.
    void when_working(std::function<void()> fn);
    // The window "main" as a toolkit window (the parent of the program's own message boxes),
    // null when the context has none.
    GtkWindow* main_window() const;
    // The tray icon "main-tray": StatusNotifierItem where a host is there, else XEmbed.
    Result<void> create_tray(Lang lang);

    void emit(const std::string& event, const nlohmann::ordered_json& payload) override;
    void emit_json_text(const std::string& event, const std::string& payload_json) override;
    void show_main_window() override;
    Result<void> open_folder(const std::filesystem::path& folder) override;
    Result<void> open_url(const std::string& url) override;
    void notify(const std::string& title, const std::string& body) override;
    std::optional<std::string> show_notification(const std::string& title, const std::string& body) override;
    void spawn(std::function<void()> task) override;
    [[noreturn]] void quit(int code) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Runs a function on the main loop's thread (at once when called there).
void run_on_main(std::function<void()> fn);

}  // namespace mvr::shell
