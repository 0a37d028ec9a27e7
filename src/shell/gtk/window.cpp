// The window "main": made from the context's window record, hidden by its close box, put back
// where the user left it.
#include "shell/gtk/gtk_shell_impl.h"

#include "base/log.h"
#include "build_settings.h"
#include "shell/actions.h"

#include <string>

namespace mvr::shell {

namespace {

gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    impl->remember_place();
    impl->save_place();
    gtk_widget_hide(w);
    if (impl->engine) on_main_window_close(*impl->self, *impl->engine);
    return TRUE;  // never destroyed: closing only hides
}

// A move or resize by the user is kept, and written once the window has settled.
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    impl->remember_place();
    if (impl->place_save) g_source_remove(impl->place_save);
    impl->place_save = g_timeout_add_seconds(
        1,
        [](gpointer p) -> gboolean {
            auto* i = static_cast<GtkShell::Impl*>(p);
            i->place_save = 0;
            i->save_place();
            return G_SOURCE_REMOVE;
        },
        impl);
    return FALSE;
}

void on_show(GtkWidget*, gpointer data) { static_cast<GtkShell::Impl*>(data)->build_view(); }

void on_hide(GtkWidget*, gpointer data) {
    // Not inside the hide itself: a show in the same turn of the loop keeps the view.
    g_idle_add(
        [](gpointer p) -> gboolean {
            auto* impl = static_cast<GtkShell::Impl*>(p);
            if (!gtk_widget_get_visible(impl->window) && !impl->show_pending) impl->drop_view();
            return G_SOURCE_REMOVE;
        },
        data);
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
    // The display fills a window it maps with the window's own background before the toolkit
    // draws: without one of the page's colour, each show began with a black frame.
    g_signal_connect(win, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                         GdkRGBA bg{};
                         gdk_rgba_parse(&bg, kPageBackground);
                         G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                         gdk_window_set_background_rgba(gtk_widget_get_window(w), &bg);
                         G_GNUC_END_IGNORE_DEPRECATIONS
                     }),
                     nullptr);
    apply_window_record(GTK_WINDOW(win), spec);
    if (const char* name = installed_icon_name()) {
        gtk_window_set_icon_name(GTK_WINDOW(win), name);
    } else if (GdkPixbuf* pb = icon_pixbuf(d->content.icon())) {
        gtk_window_set_icon(GTK_WINDOW(win), pb);
        g_object_unref(pb);
    }
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), d);
    g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), d);
    // The view is made as the window is shown, and goes as soon as it is hidden: a tray
    // agent is hidden for hours, and its page is the bulk of its memory. What a quick reopen
    // loses (tab, paging, scroll, unsaved settings edits) is the page's own state; what the
    // program holds (rows, banners, progress, the tray's request) the new page gets back.
    g_signal_connect(win, "show", G_CALLBACK(on_show), d);
    g_signal_connect(win, "hide", G_CALLBACK(on_hide), d);
    if (spec.visible) d->present(spec.focus);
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
    // A place on a screen that is no longer there is not taken: the window opens where its
    // record says, at the size it had. Either way it fits the work area of its monitor (or of
    // the primary one): a size kept from a larger screen would hide the page's edges.
    GdkDisplay* display = gtk_widget_get_display(window);
    const GdkRectangle wanted{place->x, place->y, place->width, place->height};
    GdkMonitor* on = nullptr;
    for (int i = 0; i < gdk_display_get_n_monitors(display) && !on; ++i) {
        GdkRectangle screen{};
        GdkRectangle common{};
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &screen);
        if (gdk_rectangle_intersect(&wanted, &screen, &common) && common.width >= 64 && common.height >= 32)
            on = gdk_display_get_monitor(display, i);
    }
    GdkMonitor* fit_to = on ? on : gdk_display_get_primary_monitor(display);
    if (!fit_to && gdk_display_get_n_monitors(display) > 0) fit_to = gdk_display_get_monitor(display, 0);
    WindowPlace fitted = *place;
    if (fit_to) {
        GdkRectangle area{};
        gdk_monitor_get_workarea(fit_to, &area);
        fitted = fit_window_place(*place, WindowPlace{area.x, area.y, area.width, area.height});
    }
    gtk_window_resize(GTK_WINDOW(window), fitted.width, fitted.height);
    if (on) gtk_window_move(GTK_WINDOW(window), fitted.x, fitted.y);
}

void GtkShell::Impl::save_place() {
    if (place_save) g_source_remove(place_save);
    place_save = 0;
    if (place && engine && !write_window_place(engine->data_dir() / kWindowPlaceFile, *place))
        logs::get(logs::kLib)->debug("posizione della finestra non salvata");
}

}  // namespace mvr::shell
