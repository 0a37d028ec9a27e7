#pragma once
// A start that fails where a display is there: a start from the menu, from autostart or from
// a link has no console, so the reason is also shown in a message box.

#include "shell/texts.h"

#include <gtk/gtk.h>

#include <string>

namespace mvr::shell {

// The window role of the message box (WM_WINDOW_ROLE), by which it can be told from the
// window "main", whose title it shares.
inline constexpr const char* kStartFailureRole = "mvr-start-failure";

// The heading of the message box, in the language of the window (the setting where it reads).
std::string start_failed_heading(Lang lang);

// The message box itself, not yet shown: the heading, the reason below it and one close
// button, all but the reason in `lang`.
GtkWidget* new_start_failure_box(const std::string& reason, Lang lang);

// Hides every window of the program and shows the reason in a modal message box in `lang`;
// returns when the user has closed it. Main thread, after the toolkit has been initialised.
void show_start_failure(const std::string& reason, Lang lang);

}  // namespace mvr::shell
