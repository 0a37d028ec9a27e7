// The tray icon "main-tray": a StatusNotifierItem (ayatana-appindicator, its menu over
// dbusmenu) where a host is on the session bus, else an XEmbed icon, both with the tray menu.
#include "shell/gtk/gtk_shell_impl.h"

#include "base/log.h"
#include "base/posix_io.h"
#include "build_settings.h"
#include "shell/actions.h"

#include <gdk/gdkx.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mvr::shell {
namespace fs = std::filesystem;

namespace {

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
        (void)posix::make_folder(ours, 0700);  // there already, or refused below
        dirs.push_back(ours);
    }
    posix::OwnedFd dfd;
    fs::path dir;
    for (const auto& d : dirs)
        if ((dfd = posix::open_own_folder(d)).valid()) {
            dir = d;
            break;
        }
    if (!dfd.valid()) return AppError::io("nessuna cartella privata per l'icona tray");

    gchar* buf = nullptr;
    gsize len = 0;
    GError* err = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", &err, nullptr)) {
        std::string msg = err ? err->message : "icona non codificata";
        g_clear_error(&err);
        return AppError::io(msg);
    }
    std::string name = std::string(build::kAppIdentifier) + "-tray.png";
    const int saved =
        posix::replace_file_at(dfd.get(), name, std::string_view(buf, len), posix::FileMode::less_umask(0600));
    g_free(buf);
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

// The indicator's image file; else its name, under which the host then shows whatever its
// theme has.
std::string indicator_image(GdkPixbuf* pb) {
    auto png = write_tray_image(pb);
    if (png) return png->string();
    logs::get(logs::kLib)->warn("uso l'icona tray per nome: {}", log_escape(png.error().text()));
    return build::kAppIdentifier;
}

void pop_up_menu(GtkShell::Impl& d) { gtk_menu_popup_at_pointer(GTK_MENU(d.menu), nullptr); }

// GtkStatusIcon is deprecated in GTK 3 but is the only XEmbed tray icon it has, the fallback
// for desktops without a StatusNotifierItem host. Either click opens the menu.
void make_status_icon(GtkShell::Impl& d, const char* themed, GdkPixbuf* pb) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    d.status_icon = themed ? gtk_status_icon_new_from_icon_name(themed) : gtk_status_icon_new_from_pixbuf(pb);
    gtk_status_icon_set_tooltip_text(d.status_icon, kProductName);
    gtk_status_icon_set_title(d.status_icon, kProductName);
#pragma GCC diagnostic pop
    name_tray_icon(d.status_icon, "main-tray");
    g_signal_connect(
        d.status_icon, "activate",
        G_CALLBACK(+[](GtkStatusIcon*, gpointer data) { pop_up_menu(*static_cast<GtkShell::Impl*>(data)); }), &d);
    g_signal_connect(d.status_icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                         pop_up_menu(*static_cast<GtkShell::Impl*>(data));
                     }),
                     &d);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    gtk_status_icon_set_visible(d.status_icon, TRUE);
#pragma GCC diagnostic pop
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
        d.tray_image = themed ? themed : indicator_image(pb);
        make_indicator(d);
        logs::get(logs::kLib)->debug("icona tray: StatusNotifierItem");
    } else {
        make_status_icon(d, themed, pb);
        logs::get(logs::kLib)->debug("icona tray: XEmbed");
    }
    g_object_unref(pb);
    return ok();
}

}  // namespace mvr::shell
