// Desktop notices, through the notification service (libnotify).
#include "shell/gtk/gtk_shell_impl.h"

#include "base/log.h"

#include <libnotify/notify.h>

#include <optional>
#include <string>
#include <thread>

namespace mvr::shell {

namespace {
// Shows one notice synchronously and returns the failure text, or nothing when it was shown. The
// error's own message is used when there is one, else a fixed fallback.
std::optional<std::string> show_desktop_notice(const std::string& title, const std::string& body) {
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* err = nullptr;
    std::optional<std::string> failure;
    if (!notify_notification_show(n, &err)) failure = err && err->message ? err->message : "notifica non mostrata";
    // The error and the notification object are released on both paths, shown or not.
    g_clear_error(&err);
    g_object_unref(n);
    return failure;
}
}  // namespace

// Fire-and-forget: the detached thread captures copies of title and body because the caller's
// strings may be gone when it runs. A failure is only logged at debug level.
void GtkShell::notify(const std::string& title, const std::string& body) {
    // The notification service is reached synchronously; keep the main loop free.
    std::thread([title, body] {
        if (auto err = show_desktop_notice(title, body))
            logs::get(logs::kLib)->debug("notifica non mostrata: {}", log_escape(*err));
    }).detach();
}

// Unlike notify, this blocks the caller and hands the failure text back.
std::optional<std::string> GtkShell::show_notification(const std::string& title, const std::string& body) {
    return show_desktop_notice(title, body);
}

}  // namespace mvr::shell
