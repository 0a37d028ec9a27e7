#pragma once
// The GTK shell's state, shared by the files of its concerns: the window (window.cpp), its web
// view (web_view.cpp), the content scheme (content_scheme.cpp), the page's calls
// (page_calls.cpp), the dialogs (dialogs.cpp), the tray (tray_icon.cpp) and the notices
// (notices.cpp); gtk_shell.cpp is the ShellHost over them. Included by those files alone.

#include "shell/gtk/gtk_shell.h"
#include "shell/page_services.h"
#include "shell/page_session.h"
#include "shell/window_place.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mvr::shell {

struct CommandEnv;

// The background of the page (web/src/app.css), which the window and the view paint before the
// page has drawn.
inline constexpr const char* kPageBackground = "#1f1f1f";

struct GtkShell::Impl final : PageServices {
    GtkShell* self;
    const AppContent& content;
    Engine* engine = nullptr;
    Runtime* runtime = nullptr;
    std::unique_ptr<CommandEnv> env;
    std::function<void()> working;  // until the program has shown that it works
    bool worked = false;            // a page has loaded (perhaps before `working` was given)

    // The window (window.cpp).
    GtkWidget* window = nullptr;
    std::string window_label = "main";
    // Where the user left the window and how big (read from its file at the first show), and
    // the pending write of it after a move or resize.
    std::optional<WindowPlace> place;
    bool place_read = false;
    guint place_save = 0;

    // The web view (web_view.cpp). It and its own web context exist only while the window is
    // shown: hidden, the program keeps no page (and no WebKit process) at all.
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    std::string page_url;
    bool drag_drop = true;
    // The page's first paint after a new view: the window is shown only then (or after a
    // bounded wait), so that no frame without the page is ever seen.
    guint show_wait = 0;
    bool show_pending = false;
    bool focus_on_show = false;
    // The current page has had its session answered: a show need not wait for it.
    bool page_started = false;
    // The view made ahead of a show, when the tray menu opened; goes if no show comes.
    guint prepared_drop = 0;

    // The page's calls (page_calls.cpp): what each page gets back and what outlives it (the
    // policy has no GTK in it).
    PageSession session;

    // The dialogs (dialogs.cpp): where the last save dialog saved, for the next one.
    std::string last_save_folder;

    // The tray (tray_icon.cpp). With the indicator: the session bus it is on (kept connected
    // for it), the image and language it was made with, and how many times it was made again.
    GtkWidget* menu = nullptr;
    AppIndicator* indicator = nullptr;
    GtkStatusIcon* status_icon = nullptr;
    GDBusConnection* tray_bus = nullptr;
    std::string tray_image;
    Lang tray_lang{};
    unsigned tray_remakes = 0;
    guint tray_check = 0;

    Impl(GtkShell* s, const AppContent& c);
    // No pending source may fire into a shell that is gone.
    ~Impl() override;

    void has_worked();
    // The interface language: the setting, else the user's preferred language.
    Lang ui_lang() const { return lang_of(engine ? engine->locale() : std::nullopt); }

    // window.cpp
    void remember_place();
    void put_back_place();
    void save_place();

    // web_view.cpp
    void build_view();
    void drop_view();
    void new_document();
    void present(bool focus);
    void show_now();
    void prepare_view();

    // page_calls.cpp
    void eval(const std::string& script);
    void run(const std::vector<PageSession::Delivery>& deliveries);
    Reply make_reply(const std::string& cmd, const nlohmann::ordered_json& id);
    void answered(uint64_t doc, const std::string& cmd, bool ok, const std::string& text, const std::string& script);
    void deliver(const std::string& event, const std::string& payload);
    void on_message(const std::string& text);
    // The shell's built-in services of the page.
    std::string app_version() override { return content.version(); }
    void listen(Reply& reply, const std::string& event, uint64_t handler) override;
    void unlisten(const std::string& event, uint64_t listener) override { session.unlisten(event, listener); }
    // The page's own events go to the shell alone (its place, kept for the next page).
    void emitted(const std::string& event, const JsonText& payload) override { session.emitted(event, payload.text); }
    void open_dialog(Reply& reply, const FileDialogOptions& options) override { dialog_file(false, options, reply); }
    void save_dialog(Reply& reply, const FileDialogOptions& options) override { dialog_file(true, options, reply); }
    void message_dialog(Reply& reply, const std::string& message, const std::optional<std::string>& title,
                        const std::optional<std::string>& kind, const std::optional<std::string>& buttons) override;

    // dialogs.cpp
    void dialog_file(bool save, const FileDialogOptions& options, Reply& reply);
};

// window.cpp: the window's icon, for the tray too. The icon of an installed copy by name, where
// the desktop's icon theme has it; else the context's pixels (null when it has none).
const char* installed_icon_name();
GdkPixbuf* icon_pixbuf(const Icon& icon);

// content_scheme.cpp: answers a request of the program's own scheme from the context.
void serve_scheme(WebKitURISchemeRequest* request, gpointer impl);

// page_calls.cpp: a message the page posted to the handler "mvr".
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer impl);

}  // namespace mvr::shell
