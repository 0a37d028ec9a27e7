// Preloaded into the program by the tray test. The tray library asks for its session bus
// connection and looks the host's name up at once; when the name's answer comes first, it
// makes no proxy to the host and never registers. A loaded machine gives that order now and
// then; this gives it every time: the library's first request for the bus is answered late.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>
#include <string.h>

enum { kLateMs = 1000 };

typedef void (*BusGet)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);

struct Late {
    GAsyncReadyCallback callback;
    gpointer data;
    GObject* source;
    GAsyncResult* result;
};

static gboolean answer(gpointer p) {
    struct Late* late = p;
    late->callback(late->source, late->result, late->data);
    g_object_unref(late->result);
    g_free(late);
    return G_SOURCE_REMOVE;
}

static void hold(GObject* source, GAsyncResult* result, gpointer p) {
    struct Late* late = p;
    late->source = source;
    late->result = g_object_ref(result);
    g_timeout_add(kLateMs, answer, late);
}

// Called on the main thread only, as the tray library does.
void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    static BusGet real;
    static int delayed;
    if (!real) real = (BusGet)dlsym(RTLD_NEXT, "g_bus_get");
    Dl_info caller;
    if (!delayed && dladdr(__builtin_return_address(0), &caller) && caller.dli_fname &&
        strstr(caller.dli_fname, "appindicator")) {
        delayed = 1;
        struct Late* late = g_new0(struct Late, 1);
        late->callback = callback;
        late->data = data;
        real(type, cancellable, hold, late);
        return;
    }
    real(type, cancellable, callback, data);
}
