// Asks an X window to close the way a window manager's close box does: a WM_DELETE_WINDOW
// message of the WM_PROTOCOLS kind. The test display has no window manager to do it.
//   mvr-e2e-xclose <window id>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "uso: mvr-e2e-xclose <id finestra>\n");
        return 2;
    }
    // An empty or unreadable id reads as 0, which XSendEvent takes as "the window under the
    // pointer": that one would be closed instead.
    char* end = nullptr;
    Window w = static_cast<Window>(std::strtoul(argv[1], &end, 0));
    if (w == 0 || end == argv[1] || *end != '\0') {
        std::fprintf(stderr, "id finestra non valido: \"%s\"\n", argv[1]);
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "nessun display\n");
        return 1;
    }
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    Status ok = XSendEvent(d, w, False, NoEventMask, &ev);
    XSync(d, False);
    XCloseDisplay(d);
    return ok ? 0 : 1;
}
