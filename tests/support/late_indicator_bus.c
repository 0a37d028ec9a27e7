// Preloaded into the program by the tray test. The tray library asks for its session bus
// connection and looks the host's name up at once; when the name's answer comes first, it
// makes no proxy to the host and never registers. A loaded machine gives that order now and
// then; this gives it every time: the library's first request for the bus is answered only
// once its first look-up of the host's name has been answered (a fixed delay of a second was
// outrun by a loaded machine's look-up).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>
#include <string.h>

typedef void (*BusGet)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
typedef guint (*WatchName)(GBusType, const gchar*, GBusNameWatcherFlags, GBusNameAppearedCallback,
                           GBusNameVanishedCallback, gpointer, GDestroyNotify);

// Everything here runs on the main thread, as the tray library calls and is called back.
static struct {
    GAsyncReadyCallback callback;
    gpointer data;
    GObject* source;
    GAsyncResult* result;  // the bus's answer, once it came
    gboolean name_answered;
} late;

static gboolean from_the_tray_library(void* return_address) {
    Dl_info caller;
    return dladdr(return_address, &caller) && caller.dli_fname && strstr(caller.dli_fname, "appindicator");
}

static gboolean answer(gpointer unused) {
    (void)unused;
    late.callback(late.source, late.result, late.data);
    g_object_unref(late.result);
    late.result = NULL;
    return G_SOURCE_REMOVE;
}

// The bus's answer is passed on when both it and the name's answer have come.
static void pass_on_when_both_came(void) {
    if (late.result && late.name_answered) g_idle_add(answer, NULL);
}

static void hold(GObject* source, GAsyncResult* result, gpointer unused) {
    (void)unused;
    late.source = source;
    late.result = g_object_ref(result);
    pass_on_when_both_came();
}

void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    static BusGet real;
    static int delayed;
    if (!real) real = (BusGet)dlsym(RTLD_NEXT, "g_bus_get");
    if (!delayed && from_the_tray_library(__builtin_return_address(0))) {
        delayed = 1;
        late.callback = callback;
        late.data = data;
        real(type, cancellable, hold, NULL);
        return;
    }
    real(type, cancellable, callback, data);
}

// The first watch of a name by the tray library: its handlers, then the bus's answer.
struct Watch {
    GBusNameAppearedCallback appeared;
    GBusNameVanishedCallback vanished;
    gpointer data;
    GDestroyNotify free_data;
};

static void name_answered(void) {
    if (late.name_answered) return;
    late.name_answered = TRUE;
    pass_on_when_both_came();
}

static void appeared(GDBusConnection* c, const gchar* name, const gchar* owner, gpointer p) {
    struct Watch* w = p;
    if (w->appeared) w->appeared(c, name, owner, w->data);
    name_answered();
}

static void vanished(GDBusConnection* c, const gchar* name, gpointer p) {
    struct Watch* w = p;
    if (w->vanished) w->vanished(c, name, w->data);
    name_answered();
}

static void free_watch(gpointer p) {
    struct Watch* w = p;
    if (w->free_data) w->free_data(w->data);
    g_free(w);
}

guint g_bus_watch_name(GBusType type, const gchar* name, GBusNameWatcherFlags flags, GBusNameAppearedCallback on_appeared,
                       GBusNameVanishedCallback on_vanished, gpointer data, GDestroyNotify free_data) {
    static WatchName real;
    static int wrapped;
    if (!real) real = (WatchName)dlsym(RTLD_NEXT, "g_bus_watch_name");
    if (!wrapped && from_the_tray_library(__builtin_return_address(0))) {
        wrapped = 1;
        struct Watch* w = g_new0(struct Watch, 1);
        w->appeared = on_appeared;
        w->vanished = on_vanished;
        w->data = data;
        w->free_data = free_data;
        return real(type, name, flags, appeared, vanished, w, free_watch);
    }
    return real(type, name, flags, on_appeared, on_vanished, data, free_data);
}
