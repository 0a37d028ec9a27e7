#pragma once
// The desktop session's message bus, asked once at start whether it answers. A bus that takes
// connections and never answers would hold every synchronous call of the toolkit, the tray,
// the notices and the keyring on the main thread for good; so the program asks first, on a
// thread of its own and for a bounded time, and without an answer starts without the bus.

#include "shell/texts.h"

#include <gtk/gtk.h>

#include <chrono>
#include <string>

namespace mvr::shell {

inline constexpr std::chrono::milliseconds kSessionBusWait{5000};

// The address every connection to the session bus is made to once the bus did not answer: no
// socket is there, so each attempt fails at once.
inline constexpr const char* kNoSessionBusAddress = "unix:path=/dev/null";

struct SessionBus {
    bool answered = false;
    std::string why;  // without an answer: what happened, for the log
};

// Connects to the session bus as every library does (authentication and the bus's Hello) and
// waits at most `limit` for it. Without an answer, the session bus address of this process
// (and of the processes it starts) becomes kNoSessionBusAddress. Main thread, before the
// toolkit starts and before any other thread reads the environment.
SessionBus probe_session_bus(std::chrono::milliseconds limit = kSessionBusWait);

// The window role of the message box that tells what the program cannot do without the bus.
inline constexpr const char* kNoSessionBusRole = "mvr-no-session-bus";

// Tells the user, in a message box that does not hold the program, what it cannot do
// without the bus. Main thread, toolkit started.
void show_no_session_bus(Lang lang, GtkWindow* parent);

}  // namespace mvr::shell
