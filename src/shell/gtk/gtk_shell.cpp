#include "shell/gtk/gtk_shell.h"

#include "base/log.h"
#include "base/posix_io.h"
#include "build_settings.h"
#include "platform/opener.h"
#include "platform/preferred_languages.h"
#include "session/events.h"
#include "shell/actions.h"
#include "shell/page_session.h"
#include "shell/window_place.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <malloc.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace mvr::shell {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {
// The background of the page (web/src/app.css), which the window and the view paint before the
// page has drawn.
constexpr const char* kPageBackground = "#1f1f1f";
// The longest a shown window waits for its new page before it shows whatever there is.
constexpr guint kShowWaitMs = 1500;
// A view made when the tray menu opened goes again if the window was not shown by then.
constexpr guint kPreparedViewSeconds = 20;
}  // namespace

void run_on_main(std::function<void()> fn) {
    auto* p = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            return G_SOURCE_REMOVE;
        },
        p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

struct GtkShell::Impl final : PageServices {
    GtkShell* self;
    const AppContent& content;
    Engine* engine = nullptr;
    Runtime* runtime = nullptr;
    std::unique_ptr<CommandEnv> env;
    GtkWidget* window = nullptr;
    // The web view and its own web context exist only while the window is shown: hidden, the
    // program keeps no page (and no WebKit process) at all.
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    std::string page_url;
    bool drag_drop = true;
    GtkWidget* menu = nullptr;
    AppIndicator* indicator = nullptr;
    GtkStatusIcon* status_icon = nullptr;
    // With the indicator: the session bus it is on (kept connected for it), the image and
    // language it was made with, and how many times it was made again.
    GDBusConnection* tray_bus = nullptr;
    std::string tray_image;
    Lang tray_lang{};
    unsigned tray_remakes = 0;
    guint tray_check = 0;
    std::string window_label = "main";
    std::function<void()> working;  // until the program has shown that it works
    bool worked = false;            // a page has loaded (perhaps before `working` was given)

    void has_worked() {
        worked = true;
        if (auto fn = std::move(working)) {
            working = nullptr;
            fn();
        }
    }

    // What each page gets back and what outlives it (the policy has no GTK in it).
    PageSession session;
    // The page's first paint after a new view: the window is shown only then (or after a
    // bounded wait), so that no frame without the page is ever seen.
    guint show_wait = 0;
    bool show_pending = false;
    bool focus_on_show = false;
    // The current page has had its session answered: a show need not wait for it.
    bool page_started = false;
    // The view made ahead of a show, when the tray menu opened; goes if no show comes.
    guint prepared_drop = 0;
    // Where the last save dialog saved, for the next one.
    std::string last_save_folder;
    // Where the user left the window and how big (read from its file at the first show), and
    // the pending write of it after a move or resize.
    std::optional<WindowPlace> place;
    bool place_read = false;
    guint place_save = 0;

    Impl(GtkShell* s, const AppContent& c) : self(s), content(c) {}

    // The interface language: the setting, else the user's preferred language.
    Lang ui_lang() const { return lang_of(engine ? engine->locale() : std::nullopt); }

    void eval(const std::string& script) {
        if (view)
            webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void run(const std::vector<PageSession::Delivery>& deliveries) {
        for (const auto& d : deliveries) eval(event_script(d.event, d.listener, d.handler, d.payload));
    }

    Reply make_reply(const std::string& cmd, const json& id) {
        uint64_t doc = session.page();
        return Reply(cmd, [this, id, doc, cmd](bool ok, const std::string& text) {
            std::string script = reply_script(id, ok, text);
            run_on_main([this, script, doc, cmd, ok, text] { answered(doc, cmd, ok, text, script); });
        });
    }

    void build_view();
    void drop_view();
    void present(bool focus);
    void show_now();
    void new_document();
    void answered(uint64_t doc, const std::string& cmd, bool ok, const std::string& text, const std::string& script);
    void deliver(const std::string& event, const std::string& payload);
    void on_message(const std::string& text);
    void dialog_file(bool save, const FileDialogOptions& options, Reply& reply);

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
    void remember_place();
    void put_back_place();
    void save_place();
    void prepare_view();

    // The indicator's pending check must not fire into a shell that is gone.
    ~Impl() {
        if (tray_check) g_source_remove(tray_check);
        if (show_wait) g_source_remove(show_wait);
        if (place_save) g_source_remove(place_save);
        if (prepared_drop) g_source_remove(prepared_drop);
        g_clear_object(&tray_bus);
    }
};

namespace {

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string u = uri ? uri : "";
    std::string prefix = std::string(kContentScheme) + "://" + kContentHost;
    Served s;
    // The authority ends at a path, a query or a fragment ("fetchwell://localhost?x" too).
    bool own = u.compare(0, prefix.size(), prefix) == 0 &&
               (u.size() == prefix.size() || std::string_view("/?#").find(u[prefix.size()]) != std::string_view::npos);
    if (!own) {
        s.status = 404;
        s.content_type = "text/plain";
        s.body = "not found";
    } else {
        std::string rest = u.substr(prefix.size());
        if (rest.empty()) rest = "/";
        s = impl->content.serve(rest);
    }
    auto* bytes = g_bytes_new(s.body.data(), s.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(s.body.size()));
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(s.status), nullptr);
    if (!s.content_type.empty()) webkit_uri_scheme_response_set_content_type(resp, s.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : s.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    // The type also among the headers: a fetch() of the page reads it only there.
    if (!s.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", s.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    JSCValue* v = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(v)) return;
    gchar* s = jsc_value_to_string(v);
    std::string text = s ? s : "";
    g_free(s);
    impl->on_message(text);
}

gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    impl->remember_place();
    impl->save_place();
    gtk_widget_hide(w);
    if (impl->engine) on_main_window_close(*impl->self, *impl->engine);
    return TRUE;  // never destroyed: closing only hides
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
    if (ev == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell::Impl*>(data)->new_document();
    if (ev != WEBKIT_LOAD_FINISHED) return;
    static_cast<GtkShell::Impl*>(data)->has_worked();
    const char* uri = webkit_web_view_get_uri(view);
    logs::get(logs::kLib)->debug("pagina caricata: {}", log_escape(uri ? uri : ""));
}

// The window never leaves the program's own content. Any other address is refused, in the
// top frame (about:blank included) as in a sub-frame; only a web address that the user
// clicked is handed to the system browser. WebKitGTK does not tell a sub-frame's load from the
// top frame's, but a frame's own load is never the user's gesture.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* raw = webkit_uri_request_get_uri(req);
    std::string uri = raw ? raw : "";
    std::string own = std::string(kContentScheme) + "://" + kContentHost + "/";
    if (uri.compare(0, own.size(), own) == 0 && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    webkit_policy_decision_ignore(decision);
    bool web = uri.compare(0, 8, "https://") == 0 || uri.compare(0, 7, "http://") == 0;
    if (web && webkit_navigation_action_is_user_gesture(action)) {
        (void)platform::open_url(uri);
    } else {
        logs::get(logs::kLib)->debug("navigazione rifiutata: {}", log_escape(uri));
    }
    return TRUE;
}

GdkPixbuf* icon_pixbuf(const Icon& icon) {
    if (!icon.rgba || icon.width == 0 || icon.height == 0) return nullptr;
    GBytes* bytes = g_bytes_new(icon.rgba, static_cast<gsize>(icon.width) * icon.height * 4);
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                              static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pb;
}

// The icon of an installed copy, by name, where the desktop's icon theme has it.
const char* installed_icon_name() {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    return theme && gtk_icon_theme_has_icon(theme, build::kAppIdentifier) ? build::kAppIdentifier : nullptr;
}

// A folder that only this user can write to, opened without following a link.
int open_own_folder(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// The indicator takes its image from a file. It goes into the runtime folder, or else into a
// folder of ours (0700) in the user's cache folder, never into the shared temporary folder,
// and never through a link: a new file is renamed over the fixed name. Answers its path.
Result<fs::path> write_tray_image(GdkPixbuf* pb) {
    std::vector<fs::path> dirs;
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/') dirs.emplace_back(x);
    fs::path cache = g_get_user_cache_dir();
    if (cache.is_absolute()) {
        g_mkdir_with_parents(cache.c_str(), 0700);
        fs::path ours = cache / build::kAppIdentifier;
        ::mkdir(ours.c_str(), 0700);
        dirs.push_back(ours);
    }
    int dfd = -1;
    fs::path dir;
    for (const auto& d : dirs)
        if ((dfd = open_own_folder(d)) >= 0) {
            dir = d;
            break;
        }
    if (dfd < 0) return AppError::io("nessuna cartella privata per l'icona tray");

    gchar* buf = nullptr;
    gsize len = 0;
    GError* err = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", &err, nullptr)) {
        std::string msg = err ? err->message : "icona non codificata";
        g_clear_error(&err);
        ::close(dfd);
        return AppError::io(msg);
    }
    std::string name = std::string(build::kAppIdentifier) + "-tray.png";
    const int saved = posix::replace_file_at(dfd, name, std::string_view(buf, len), posix::FileMode::less_umask(0600));
    g_free(buf);
    ::close(dfd);
    if (saved != 0) return AppError::io("icona tray non scritta in " + dir.string() + ": " + std::strerror(saved));
    return dir / name;
}

bool sni_host_on(GDBusConnection* bus) {
    GVariant* r =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    bool has = false;
    if (r) {
        gboolean b = FALSE;
        g_variant_get(r, "(b)", &b);
        has = b;
        g_variant_unref(r);
    }
    return has;
}

// The session bus, where a StatusNotifierItem host is on it; else null.
GDBusConnection* session_bus_with_sni_host() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus && !sni_host_on(bus)) g_clear_object(&bus);
    return bus;
}

// The window as its record says; what GTK has no counterpart for (blocking screen capture,
// zoom shortcuts, which WebKitGTK has none of) stays as the system has it.
void apply_window_record(GtkWindow* win, const WindowSpec& spec) {
    gtk_window_set_title(win, spec.title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(spec.width), static_cast<int>(spec.height));
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(spec.min_width);
    hints.min_height = static_cast<int>(spec.min_height);
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(win, spec.resizable);
    gtk_window_set_deletable(win, spec.closable);
    gtk_window_set_decorated(win, spec.decorations);
    gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
    gtk_window_set_keep_above(win, spec.always_on_top);
    gtk_window_set_keep_below(win, spec.always_on_bottom);
    gtk_window_set_accept_focus(win, spec.focus);
    gtk_window_set_focus_on_map(win, spec.focus);
    gtk_window_set_position(win, spec.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    if (spec.maximized) gtk_window_maximize(win);
    if (spec.fullscreen) gtk_window_fullscreen(win);
    if (spec.transparent) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(win))))
            gtk_widget_set_visual(GTK_WIDGET(win), rgba);
        gtk_widget_set_app_paintable(GTK_WIDGET(win), TRUE);
    }
    // Maximise and minimise are window-manager functions, set once the window exists (with
    // close, which this setting would otherwise undo).
    guint remove = (spec.maximizable ? 0u : guint{GDK_FUNC_MAXIMIZE}) |
                   (spec.minimizable ? 0u : guint{GDK_FUNC_MINIMIZE}) | (spec.closable ? 0u : guint{GDK_FUNC_CLOSE});
    if (remove) {
        g_object_set_data(G_OBJECT(win), "mvr-no-functions", GUINT_TO_POINTER(remove));
        g_signal_connect(win, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                             guint off = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(w), "mvr-no-functions"));
                             // With GDK_FUNC_ALL set, the other bits name the functions taken away.
                             gdk_window_set_functions(gtk_widget_get_window(w),
                                                      static_cast<GdkWMFunction>(GDK_FUNC_ALL | off));
                         }),
                         nullptr);
    }
}

}  // namespace

void GtkShell::Impl::build_view() {
    if (view || !window) return;
    // A web context of the view's own: with the view it takes its web and network processes.
    context = webkit_web_context_new();
    // One local document: no page or memory cache to keep for other pages.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The page picks its language from the same list as the native texts; WebKit's own default
    // would follow the locale alone and miss LANGUAGE. A list that names none is English on
    // both sides.
    std::vector<std::string> languages = platform::preferred_display_languages();
    if (languages.empty()) languages.emplace_back("en");
    std::vector<const gchar*> language_list;
    for (const auto& l : languages) language_list.push_back(l.c_str());
    language_list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, language_list.data());
    webkit_web_context_register_uri_scheme(context, kContentScheme, serve_scheme, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kContentScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kContentScheme);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::mvr", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(ucm, "mvr");
    WebKitUserScript* script = webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    // The page is drawn the same without the GPU path, whose compositing costs the web
    // process some 90 MiB.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer) {
                         const char* t = webkit_web_view_get_title(v);
                         if (t && *t) logs::get(logs::kLib)->debug("titolo della pagina: {}", log_escape(t));
                     }),
                     nullptr);
    // The page's own background from the first frame, before the page has drawn anything.
    GdkRGBA bg{};
    gdk_rgba_parse(&bg, kPageBackground);
    webkit_web_view_set_background_color(view, &bg);
    if (!drag_drop) gtk_drag_dest_unset(GTK_WIDGET(view));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    new_document();
    webkit_web_view_load_uri(view, page_url.c_str());
    gtk_widget_show(GTK_WIDGET(view));
    // Added to a window already shown, the view takes the keyboard only when asked to.
    gtk_widget_grab_focus(GTK_WIDGET(view));
}

void GtkShell::Impl::drop_view() {
    if (!view) return;
    gtk_widget_destroy(GTK_WIDGET(view));  // the window held the only reference
    view = nullptr;
    g_object_unref(context);
    context = nullptr;
    new_document();
    // Give the freed pages of the view back to the system now, not at some later allocation.
    malloc_trim(0);
    logs::get(logs::kLib)->debug("vista web chiusa con la finestra");
}

void GtkShell::Impl::new_document() {
    session.new_page();
    page_started = false;
}

void GtkShell::Impl::answered(uint64_t doc, const std::string& cmd, bool ok, const std::string& text,
                              const std::string& script) {
    std::vector<PageSession::Delivery> after;
    if (!session.answered(doc, cmd, ok, text, after)) return;
    eval(script);
    run(after);
    if (cmd == "restore_session") page_started = true;
    // The page has what it needs to leave its splash: the window may show it now. At a low
    // priority, so that the page's own work for this answer is queued first.
    if (cmd == "restore_session" && show_pending) {
        if (show_wait) g_source_remove(show_wait);
        show_wait = g_idle_add_full(
            G_PRIORITY_LOW,
            [](gpointer p) -> gboolean {
                auto* impl = static_cast<Impl*>(p);
                impl->show_wait = 0;
                impl->show_now();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }
}

// A hidden window gets its new view first and is shown once the page has started (its
// session answered), or after kShowWaitMs at the latest: never a frame without the page.
void GtkShell::Impl::present(bool focus) {
    if (!window) return;
    focus_on_show = focus_on_show || focus;
    if (gtk_widget_get_visible(window)) {
        gtk_window_deiconify(GTK_WINDOW(window));  // a minimised window comes back too
        if (focus) gtk_window_present(GTK_WINDOW(window));
        return;
    }
    if (show_pending) return;
    show_pending = true;
    if (prepared_drop) g_source_remove(prepared_drop);
    prepared_drop = 0;
    // A view made ahead (the tray menu opened) whose page has started shows at once.
    if (view && page_started) {
        show_now();
        return;
    }
    build_view();
    show_wait = g_timeout_add(
        kShowWaitMs,
        [](gpointer p) -> gboolean {
            auto* impl = static_cast<Impl*>(p);
            impl->show_wait = 0;
            impl->show_now();
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkShell::Impl::show_now() {
    if (!show_pending) return;
    show_pending = false;
    if (show_wait) g_source_remove(show_wait);
    show_wait = 0;
    put_back_place();
    gtk_widget_show(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    if (focus_on_show) gtk_window_present(GTK_WINDOW(window));
    focus_on_show = false;
}

// The user is likely to pick "show" from the tray menu that just opened: the view is made
// now, while the window is still hidden, so that its page has started by the pick.
void GtkShell::Impl::prepare_view() {
    if (!window || gtk_widget_get_visible(window) || show_pending) return;
    build_view();
    if (prepared_drop) g_source_remove(prepared_drop);
    prepared_drop = g_timeout_add_seconds(
        kPreparedViewSeconds,
        [](gpointer p) -> gboolean {
            auto* impl = static_cast<Impl*>(p);
            impl->prepared_drop = 0;
            if (!gtk_widget_get_visible(impl->window) && !impl->show_pending) impl->drop_view();
            return G_SOURCE_REMOVE;
        },
        this);
}

// The place is read while the window is on screen: hidden, GTK forgets where it was and
// would centre it again at its next show.
void GtkShell::Impl::remember_place() {
    if (!window || !gtk_widget_get_mapped(window)) return;
    WindowPlace now;
    gtk_window_get_position(GTK_WINDOW(window), &now.x, &now.y);
    gtk_window_get_size(GTK_WINDOW(window), &now.width, &now.height);
    place = now;
    place_read = true;
}

void GtkShell::Impl::put_back_place() {
    if (!place_read && engine) place = read_window_place(engine->data_dir() / kWindowPlaceFile);
    place_read = true;
    if (!place) return;
    gtk_window_resize(GTK_WINDOW(window), place->width, place->height);
    // A place on a screen that is no longer there is not taken: the window opens where its
    // record says, at the size it had.
    GdkDisplay* display = gtk_widget_get_display(window);
    const GdkRectangle wanted{place->x, place->y, place->width, place->height};
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle screen{};
        GdkRectangle common{};
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &screen);
        if (gdk_rectangle_intersect(&wanted, &screen, &common) && common.width >= 64 && common.height >= 32) {
            gtk_window_move(GTK_WINDOW(window), place->x, place->y);
            return;
        }
    }
}

void GtkShell::Impl::save_place() {
    if (place_save) g_source_remove(place_save);
    place_save = 0;
    if (place && engine && !write_window_place(engine->data_dir() / kWindowPlaceFile, *place))
        logs::get(logs::kLib)->debug("posizione della finestra non salvata");
}

void GtkShell::Impl::deliver(const std::string& event, const std::string& payload) {
    // With no page there is nobody to tell: the session keeps what the next page gets back.
    run(session.told(event, payload));
    // A cycle has ended: what it allocated goes back to the system instead of waiting in the
    // heap until the next one.
    if (event == events::kJobsUpdated) malloc_trim(0);
}

void GtkShell::Impl::on_message(const std::string& text) {
    auto parsed = parse_page_message(text);
    if (!parsed || !parsed->is_object()) return;
    json msg = std::move(*parsed);
    auto id_it = msg.find("id");
    auto cmd_it = msg.find("cmd");
    if (id_it == msg.end() || !id_it->is_number() || cmd_it == msg.end() || !cmd_it->is_string()) return;
    json id = *id_it;
    std::string cmd = cmd_it->get<std::string>();
    json args = msg.contains("args") ? msg["args"] : json::object();
    if (args.is_null()) args = json::object();
    auto log = logs::get(logs::kLib);
    log->debug("comando dalla pagina: {}", log_escape(cmd));

    session.sent(cmd);
    Reply reply = make_reply(cmd, id);
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    if (auto refusal = content.check(cmd, window_label, uri ? uri : "")) {
        reply.reject_text(*refusal);
        return;
    }
    if (!invoke_page_call(CallEnv{env.get(), this}, cmd, args, reply)) reply.reject_text(not_found_text(cmd));
}

void GtkShell::Impl::listen(Reply& reply, const std::string& event, uint64_t handler) {
    std::vector<PageSession::Delivery> back;
    reply.resolve(session.listen(event, handler, back));
    run(back);
}

void GtkShell::Impl::dialog_file(bool save, const FileDialogOptions& options, Reply& reply) {
    const bool directory = options.directory;
    const bool multiple = options.multiple;
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    // The buttons in the interface language, and a title when the page gives none.
    const Lang lang = ui_lang();
    std::string title = options.title;
    if (title.empty())
        title = native_text(save        ? Text::DialogSaveTitle
                            : directory ? Text::DialogFolderTitle
                                        : Text::DialogOpenTitle,
                            lang);
    const char* accept = native_text(save ? Text::DialogSave : directory ? Text::DialogSelect : Text::DialogOpen, lang);
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window), action, accept,
                                                            native_text(Text::DialogCancel, lang));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (multiple && !save) gtk_file_chooser_set_select_multiple(chooser, TRUE);
    const std::string& def = options.default_path;
    fs::path p(def);
    std::error_code ec;
    if (!def.empty() && fs::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (p.has_parent_path()) {
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    } else if (save) {
        // A bare name is saved where the last save went, else in the home folder: never in the
        // program's working folder, which the toolkit would take.
        const std::string folder = last_save_folder.empty() ? std::string(g_get_home_dir()) : last_save_folder;
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    }
    if (save && !def.empty() && !fs::is_directory(p, ec))
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    for (const FileFilter& f : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        if (!f.name.empty()) gtk_file_filter_set_name(filter, f.name.c_str());
        for (const std::string& e : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
    auto* pending = new Reply(reply);
    g_object_set_data_full(G_OBJECT(dlg), "mvr-reply", pending, [](gpointer p) { delete static_cast<Reply*>(p); });
    g_object_set_data(G_OBJECT(dlg), "mvr-multiple", GINT_TO_POINTER(multiple && !save));
    g_object_set_data(G_OBJECT(dlg), "mvr-save", GINT_TO_POINTER(save));
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         auto* r = static_cast<Reply*>(g_object_get_data(G_OBJECT(d), "mvr-reply"));
                         bool many = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "mvr-multiple"));
                         if (response != GTK_RESPONSE_ACCEPT) {
                             r->resolve(nullptr);
                         } else if (many) {
                             json list = json::array();
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             for (GSList* l = files; l; l = l->next) {
                                 list.push_back(static_cast<char*>(l->data));
                                 g_free(l->data);
                             }
                             g_slist_free(files);
                             r->resolve(list);
                         } else {
                             gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                             if (name && GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "mvr-save")))
                                 static_cast<Impl*>(data)->last_save_folder = fs::path(name).parent_path().string();
                             if (name)
                                 r->resolve(std::string(name));
                             else
                                 r->resolve(nullptr);
                             g_free(name);
                         }
                         g_object_unref(d);
                     }),
                     this);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

void GtkShell::Impl::message_dialog(Reply& reply, const std::string& body, const std::optional<std::string>& title_arg,
                                    const std::optional<std::string>& kind, const std::optional<std::string>& buttons) {
    const std::string title = title_arg.value_or("");
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                          : kind == "error" ? GTK_MESSAGE_ERROR
                                            : GTK_MESSAGE_INFO;
    GtkButtonsType bt = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                        : buttons == "YesNo"  ? GTK_BUTTONS_YES_NO
                                              : GTK_BUTTONS_OK;
    // A title bar may be missing or show no title, so the title also heads the box's own text;
    // the buttons carry the interface language's labels, not the toolkit's.
    GtkWidget* dlg = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                            title.empty() ? body.c_str() : title.c_str());
    if (!title.empty()) {
        gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", body.c_str());
    }
    const Lang lang = ui_lang();
    auto add = [&](Text label, GtkResponseType response) {
        gtk_dialog_add_button(GTK_DIALOG(dlg), native_text(label, lang), response);
    };
    if (bt == GTK_BUTTONS_OK_CANCEL) {
        add(Text::DialogCancel, GTK_RESPONSE_CANCEL);
        add(Text::DialogOk, GTK_RESPONSE_OK);
    } else if (bt == GTK_BUTTONS_YES_NO) {
        add(Text::DialogNo, GTK_RESPONSE_NO);
        add(Text::DialogYes, GTK_RESPONSE_YES);
    } else {
        add(Text::DialogOk, GTK_RESPONSE_OK);
    }
    auto* pending = new Reply(reply);
    g_object_set_data_full(G_OBJECT(dlg), "mvr-reply", pending, [](gpointer p) { delete static_cast<Reply*>(p); });
    g_object_set_data(G_OBJECT(dlg), "mvr-buttons", GINT_TO_POINTER(static_cast<int>(bt)));
    g_signal_connect(
        dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer) {
            auto* r = static_cast<Reply*>(g_object_get_data(G_OBJECT(d), "mvr-reply"));
            auto bt = static_cast<GtkButtonsType>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "mvr-buttons")));
            const char* answer = "Cancel";
            // The button pressed comes first, then the answer a closed dialog of its kind gives.
            // NOLINTBEGIN(bugprone-branch-clone)
            if (response == GTK_RESPONSE_OK)
                answer = "Ok";
            else if (response == GTK_RESPONSE_YES)
                answer = "Yes";
            else if (response == GTK_RESPONSE_NO)
                answer = "No";
            else if (bt == GTK_BUTTONS_OK)
                answer = "Ok";
            else if (bt == GTK_BUTTONS_YES_NO)
                answer = "No";
            // NOLINTEND(bugprone-branch-clone)
            r->resolve(answer);
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        nullptr);
    gtk_widget_show(dlg);
}

GtkShell::GtkShell(const AppContent& content) : impl_(std::make_unique<Impl>(this, content)) {}
GtkShell::~GtkShell() = default;

void GtkShell::create_window() {
    auto record = impl_->content.window();
    if (!record) return;  // no window "main": nothing to show, everything else works
    const WindowSpec& spec = *record;
    Impl* d = impl_.get();
    d->window_label = spec.label;
    d->drag_drop = spec.drag_drop_enabled;
    d->page_url = std::string(kContentScheme) + "://" + kContentHost + "/" + spec.url;

    // The program's own windows (dialogs, menus, a select's open list) take the theme's dark
    // variant, as dark as the page.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    d->window = win;
    // The window's own background is the page's too: GTK's default (#f6f5f4) is never seen.
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = std::string("window { background-color: ") + kPageBackground + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    apply_window_record(GTK_WINDOW(win), spec);
    if (const char* name = installed_icon_name()) {
        gtk_window_set_icon_name(GTK_WINDOW(win), name);
    } else if (GdkPixbuf* pb = icon_pixbuf(d->content.icon())) {
        gtk_window_set_icon(GTK_WINDOW(win), pb);
        g_object_unref(pb);
    }
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), d);
    // A move or resize by the user is kept, and written once the window has settled.
    g_signal_connect(win, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* impl = static_cast<Impl*>(data);
                         impl->remember_place();
                         if (impl->place_save) g_source_remove(impl->place_save);
                         impl->place_save = g_timeout_add_seconds(
                             1,
                             [](gpointer p) -> gboolean {
                                 auto* i = static_cast<Impl*>(p);
                                 i->place_save = 0;
                                 i->save_place();
                                 return G_SOURCE_REMOVE;
                             },
                             impl);
                         return FALSE;
                     }),
                     d);
    // The view is made as the window is shown, and goes as soon as it is hidden: a tray
    // agent is hidden for hours, and its page is the bulk of its memory. What a quick reopen
    // loses (tab, paging, scroll, unsaved settings edits) is the page's own state; what the
    // program holds (rows, banners, progress, the tray's request) the new page gets back.
    g_signal_connect(win, "show",
                     G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Impl*>(data)->build_view(); }), d);
    g_signal_connect(win, "hide", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         // Not inside the hide itself: a show in the same turn of the loop keeps the view.
                         g_idle_add(
                             [](gpointer p) -> gboolean {
                                 auto* impl = static_cast<Impl*>(p);
                                 if (!gtk_widget_get_visible(impl->window) && !impl->show_pending) impl->drop_view();
                                 return G_SOURCE_REMOVE;
                             },
                             data);
                     }),
                     d);
    if (spec.visible) d->present(spec.focus);
}

void GtkShell::attach(Engine& engine) {
    impl_->engine = &engine;
    impl_->env = std::make_unique<CommandEnv>(CommandEnv{*this, engine});
}

namespace {

GtkWidget* new_tray_menu(GtkShell::Impl& d, Lang lang) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : tray_menu()) {
        GtkWidget* mi = item.id ? gtk_menu_item_new_with_label(tray_label(item, lang)) : gtk_separator_menu_item_new();
        if (item.id) {
            g_object_set_data(G_OBJECT(mi), "mvr-id", const_cast<char*>(item.id));
            g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer data) {
                                 auto* impl = static_cast<GtkShell::Impl*>(data);
                                 const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(m), "mvr-id"));
                                 if (impl->engine) on_tray_menu_event(*impl->self, *impl->engine, id);
                             }),
                             &d);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
    gtk_widget_show_all(menu);
    // Popped up by the XEmbed icon: the menu is about to be seen.
    g_signal_connect(menu, "show",
                     G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<GtkShell::Impl*>(data)->prepare_view(); }),
                     &d);
    return GTK_WIDGET(g_object_ref_sink(menu));
}

// Opened by the StatusNotifierItem host: it tells the menu's root item over the bus, before
// it shows the menu ("about-to-show") or as it does ("opened").
void watch_menu_opening(GtkShell::Impl& d) {
    DbusmenuServer* server = nullptr;
    g_object_get(d.indicator, "dbus-menu-server", &server, nullptr);
    if (!server) return;
    DbusmenuMenuitem* root = nullptr;
    g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
    g_object_unref(server);
    if (!root) return;
    g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                     G_CALLBACK(+[](DbusmenuMenuitem*, gpointer data) -> gboolean {
                         static_cast<GtkShell::Impl*>(data)->prepare_view();
                         return FALSE;
                     }),
                     &d);
    g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_EVENT "::" DBUSMENU_MENUITEM_EVENT_OPENED,
                     G_CALLBACK(+[](DbusmenuMenuitem*, const gchar*, GVariant*, guint, gpointer data) -> gboolean {
                         static_cast<GtkShell::Impl*>(data)->prepare_view();
                         return FALSE;
                     }),
                     &d);
    g_object_unref(root);
}

// The indicator looks for the host and for its own bus connection at once, and when the host's
// answer comes first it makes no proxy to it ("g_dbus_proxy_new: assertion ... failed") and never
// registers, until the host goes and comes back: on a loaded machine a start had no tray icon.
// So the indicator is checked for a host after a while, and made again while there is a host on
// the bus that it has not found, a few times, each time waiting twice as long.
constexpr unsigned kTrayRemakes = 5;
constexpr guint kTrayCheckMs = 2000;

void make_indicator(GtkShell::Impl& d);

gboolean check_indicator(gpointer data) {
    auto& d = *static_cast<GtkShell::Impl*>(data);
    d.tray_check = 0;
    gboolean connected = FALSE;
    g_object_get(d.indicator, "connected", &connected, nullptr);
    if (connected || !sni_host_on(d.tray_bus)) return G_SOURCE_REMOVE;
    if (d.tray_remakes == kTrayRemakes) {
        logs::get(logs::kLib)->warn("icona tray: l'host StatusNotifierItem non ha accolto l'icona");
        return G_SOURCE_REMOVE;
    }
    ++d.tray_remakes;
    logs::get(logs::kLib)
        ->warn("icona tray: host StatusNotifierItem non raggiunto, nuovo tentativo ({})", d.tray_remakes);
    // Gone at once, so that the new one can take the same object paths on the bus.
    g_object_run_dispose(G_OBJECT(d.indicator));
    g_clear_object(&d.indicator);
    g_clear_object(&d.menu);
    d.menu = new_tray_menu(d, d.tray_lang);
    make_indicator(d);
    return G_SOURCE_REMOVE;
}

// The XEmbed icon's class (WM_CLASS), written on its window as it is. GTK's own way
// (gtk_status_icon_set_name) makes the icon's window again, and the window the tray host then
// maps was never frozen by GDK: "gdk_window_thaw_toplevel_updates: assertion ... failed" at
// every start whose host embeds the icon.
void name_tray_icon(GtkStatusIcon* icon, const char* name) {
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const guint32 xid = gtk_status_icon_get_x11_window_id(icon);
#pragma GCC diagnostic pop
    GdkWindow* window = gdk_x11_window_lookup_for_display(display, xid);
    if (!window) return;
    // Instance and class, each ending in NUL.
    std::string value = std::string(name) + '\0' + name + '\0';
    gdk_property_change(window, gdk_atom_intern_static_string("WM_CLASS"), gdk_atom_intern_static_string("STRING"), 8,
                        GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(value.data()),
                        static_cast<gint>(value.size()));
}

void make_indicator(GtkShell::Impl& d) {
    const char* image = d.tray_image.c_str();
    d.indicator = app_indicator_new("main-tray", image, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_full(d.indicator, image, kProductName);
    app_indicator_set_title(d.indicator, kProductName);
    app_indicator_set_status(d.indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(d.indicator, GTK_MENU(d.menu));
    watch_menu_opening(d);
    d.tray_check = g_timeout_add(kTrayCheckMs << d.tray_remakes, check_indicator, &d);
}

}  // namespace

Result<void> GtkShell::create_tray(Lang lang) {
    Impl& d = *impl_;
    d.tray_lang = lang;
    d.menu = new_tray_menu(d, lang);

    Icon icon = d.content.icon();
    GdkPixbuf* pb = icon_pixbuf(icon);
    if (!pb) return AppError::io("icona dell'applicazione mancante");

    const char* themed = installed_icon_name();
    // Kept connected: the indicator then finds its own connection ready rather than opening it
    // anew, which leaves its race with the host's answer far less often lost.
    d.tray_bus = session_bus_with_sni_host();
    if (d.tray_bus) {
        std::string image = themed ? themed : "";
        if (!themed) {
            auto png = write_tray_image(pb);
            if (png) {
                image = png->string();
            } else {
                // The host then shows whatever its theme has under the name.
                logs::get(logs::kLib)->warn("uso l'icona tray per nome: {}", log_escape(png.error().text()));
                image = build::kAppIdentifier;
            }
        }
        d.tray_image = image;
        make_indicator(d);
        logs::get(logs::kLib)->debug("icona tray: StatusNotifierItem");
    } else {
        // GtkStatusIcon is deprecated in GTK 3 but is the only XEmbed tray icon it has, the
        // fallback for desktops without a StatusNotifierItem host.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        d.status_icon = themed ? gtk_status_icon_new_from_icon_name(themed) : gtk_status_icon_new_from_pixbuf(pb);
        gtk_status_icon_set_tooltip_text(d.status_icon, kProductName);
        gtk_status_icon_set_title(d.status_icon, kProductName);
#pragma GCC diagnostic pop
        name_tray_icon(d.status_icon, "main-tray");
        auto popup = +[](GtkStatusIcon*, gpointer data) {
            auto* impl = static_cast<Impl*>(data);
            gtk_menu_popup_at_pointer(GTK_MENU(impl->menu), nullptr);
        };
        g_signal_connect(d.status_icon, "activate", G_CALLBACK(popup), &d);
        g_signal_connect(d.status_icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* s, guint, guint, gpointer data) {
                             auto* impl = static_cast<Impl*>(data);
                             (void)s;
                             gtk_menu_popup_at_pointer(GTK_MENU(impl->menu), nullptr);
                         }),
                         &d);
        // The same XEmbed fallback as above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        gtk_status_icon_set_visible(d.status_icon, TRUE);
#pragma GCC diagnostic pop
        logs::get(logs::kLib)->debug("icona tray: XEmbed");
    }
    g_object_unref(pb);
    return ok();
}

void GtkShell::emit(const std::string& event, const nlohmann::ordered_json& payload) {
    emit_json_text(event, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void GtkShell::emit_json_text(const std::string& event, const std::string& text) {
    Impl* d = impl_.get();
    run_on_main([d, event, text] { d->deliver(event, text); });
}

void GtkShell::show_main_window() {
    Impl* d = impl_.get();
    run_on_main([d] { d->present(true); });
}

void GtkShell::when_working(std::function<void()> fn) {
    Impl* d = impl_.get();
    d->working = std::move(fn);
    // A window hidden at start has no page to wait for: the main loop's first turn is the sign.
    g_idle_add(
        [](gpointer p) -> gboolean {
            auto* impl = static_cast<Impl*>(p);
            if (!impl->view || impl->worked) impl->has_worked();
            return G_SOURCE_REMOVE;
        },
        d);
}

void GtkShell::withdraw_main_window() {
    Impl* d = impl_.get();
    d->remember_place();
    d->save_place();
    d->show_pending = false;
    d->focus_on_show = false;
    if (d->show_wait) g_source_remove(d->show_wait);
    d->show_wait = 0;
    if (d->window) gtk_widget_hide(d->window);
}

Result<void> GtkShell::open_folder(const fs::path& folder) { return platform::open_folder_path(folder); }
Result<void> GtkShell::open_url(const std::string& url) { return platform::open_url(url); }

namespace {
std::optional<std::string> show_desktop_notice(const std::string& title, const std::string& body) {
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* err = nullptr;
    std::optional<std::string> failure;
    if (!notify_notification_show(n, &err)) failure = err && err->message ? err->message : "notifica non mostrata";
    g_clear_error(&err);
    g_object_unref(n);
    return failure;
}
}  // namespace

void GtkShell::notify(const std::string& title, const std::string& body) {
    // The notification service is reached synchronously; keep the main loop free.
    std::thread([title, body] {
        if (auto err = show_desktop_notice(title, body))
            logs::get(logs::kLib)->debug("notifica non mostrata: {}", log_escape(*err));
    }).detach();
}

std::optional<std::string> GtkShell::show_notification(const std::string& title, const std::string& body) {
    return show_desktop_notice(title, body);
}

void GtkShell::set_runtime(Runtime& runtime) { impl_->runtime = &runtime; }

void GtkShell::spawn(std::function<void()> task) {
    if (impl_->runtime) {
        impl_->runtime->spawn("task", std::move(task));
        return;
    }
    std::thread(std::move(task)).detach();
}

void GtkShell::quit(int code) {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stdout);
    std::_Exit(code);
}

}  // namespace mvr::shell
