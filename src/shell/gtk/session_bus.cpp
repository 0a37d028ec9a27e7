#include "shell/gtk/session_bus.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace mvr::shell {

namespace {

// What the probe's thread and the waiting main thread share; the thread may outlive the wait.
struct Probe {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool answered = false;
    std::string error;
    GCancellable* cancel = g_cancellable_new();
    Probe() = default;
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    ~Probe() { g_object_unref(cancel); }
};

// The address as GLib finds it: the variable, else the session's runtime folder or the X11
// launcher. Found before the probe's thread starts, which then only connects.
std::string session_address(std::string& why) {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
    GError* err = nullptr;
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    std::string address = found ? found : "";
    if (!found) why = err && err->message ? err->message : "nessun indirizzo del bus di sessione";
    g_free(found);
    g_clear_error(&err);
    return address;
}

}  // namespace

SessionBus probe_session_bus(std::chrono::milliseconds limit) {
    SessionBus result;
    const std::string address = session_address(result.why);
    if (!address.empty()) {
        auto probe = std::make_shared<Probe>();
        std::thread([probe, address] {
            GError* err = nullptr;
            GDBusConnection* c = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, probe->cancel, &err);
            std::lock_guard<std::mutex> lock(probe->m);
            probe->answered = c != nullptr;
            if (!c) probe->error = err && err->message ? err->message : "connessione non riuscita";
            if (c) g_object_unref(c);
            g_clear_error(&err);
            probe->done = true;
            probe->cv.notify_all();
        }).detach();
        std::unique_lock<std::mutex> lock(probe->m);
        if (probe->cv.wait_for(lock, limit, [&] { return probe->done; })) {
            result.answered = probe->answered;
            result.why = probe->error;
        } else {
            // The thread stops at the cancel while it authenticates; past that its wait is
            // GDBus's own, bounded, and nothing waits for it.
            g_cancellable_cancel(probe->cancel);
            result.why = "nessuna risposta entro " + std::to_string(limit.count()) + " ms da " + address;
        }
    }
    if (!result.answered) setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBusAddress, 1);
    return result;
}

// Above the window it is about: without a parent a window manager may put it under the window.
void show_no_session_bus(Lang lang, GtkWindow* parent) {
    // Realised first, so that the box names it as its parent from its first frame, shown or not.
    if (parent) gtk_widget_realize(GTK_WIDGET(parent));
    GtkWidget* dlg = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK,
                                            "%s", native_text(Text::NoSessionBus, lang));
    gtk_window_set_title(GTK_WINDOW(dlg), kProductName);
    gtk_window_set_role(GTK_WINDOW(dlg), kNoSessionBusRole);
    g_signal_connect(dlg, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dlg);
}

}  // namespace mvr::shell
