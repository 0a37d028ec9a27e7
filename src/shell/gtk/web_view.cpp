// The window's web view: made as the window is shown (or ahead of a show, when the tray menu
// opens) and dropped as it is hidden, with its own web context, the bridge script, the
// navigation policy; a hidden window is shown once its new page has started.
#include "shell/gtk/gtk_shell_impl.h"

#include "base/log.h"
#include "platform/opener.h"
#include "platform/preferred_languages.h"
#include "shell/bridge_script.h"

#include <malloc.h>

#include <string>
#include <vector>

namespace mvr::shell {

namespace {
// The longest a shown window waits for its new page before it shows whatever there is.
constexpr guint kShowWaitMs = 1500;
// A view made when the tray menu opened goes again if the window was not shown by then.
constexpr guint kPreparedViewSeconds = 20;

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

void on_title(WebKitWebView* v, GParamSpec*, gpointer) {
    const char* t = webkit_web_view_get_title(v);
    if (t && *t) logs::get(logs::kLib)->debug("titolo della pagina: {}", log_escape(t));
}

// A web context of the view's own: with the view it takes its web and network processes. It
// serves the program's own scheme and holds one local document, with no page or memory cache
// to keep for other pages.
WebKitWebContext* new_web_context(GtkShell::Impl* impl) {
    WebKitWebContext* context = webkit_web_context_new();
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
    webkit_web_context_register_uri_scheme(context, kContentScheme, serve_scheme, impl, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kContentScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kContentScheme);
    return context;
}

// The page's way to the shell: the message handler "mvr" and the bridge script, injected into
// the top frame before the page's own scripts.
WebKitUserContentManager* new_content_manager(GtkShell::Impl* impl) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::mvr", G_CALLBACK(on_script_message), impl);
    webkit_user_content_manager_register_script_message_handler(ucm, "mvr");
    WebKitUserScript* script = webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    return ucm;
}

}  // namespace

void GtkShell::Impl::build_view() {
    if (view || !window) return;
    context = new_web_context(this);
    WebKitUserContentManager* ucm = new_content_manager(this);
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    // The page is drawn the same without the GPU path, whose compositing costs the web
    // process some 90 MiB.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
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

}  // namespace mvr::shell
