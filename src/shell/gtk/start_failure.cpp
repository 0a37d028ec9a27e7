/*
 * Builds the start-failure message box: a modal error dialog with the heading and one close button
 * in the given language, the reason below, and a fixed title and window role. show_start_failure
 * hides every toplevel window first, then runs the box until it is closed.
 */
#include "shell/gtk/start_failure.h"

#include <gtk/gtk.h>

namespace mvr::shell {

std::string start_failed_heading(Lang lang) { return native_text(Text::StartFailed, lang); }

// The toolkit's own close button would speak the toolkit's language, not the heading's.
GtkWidget* new_start_failure_box(const std::string& reason, Lang lang) {
    std::string heading = start_failed_heading(lang);
    GtkWidget* dlg =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", heading.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", reason.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dlg), native_text(Text::DialogClose, lang), GTK_RESPONSE_CLOSE);
    gtk_window_set_title(GTK_WINDOW(dlg), kProductName);
    gtk_window_set_role(GTK_WINDOW(dlg), kStartFailureRole);
    gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
    return dlg;
}

void show_start_failure(const std::string& reason, Lang lang) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next) gtk_widget_hide(GTK_WIDGET(l->data));
    g_list_free(windows);

    GtkWidget* dlg = new_start_failure_box(reason, lang);
    // gtk_dialog_run blocks in a nested main loop until any response, including the window being
    // closed; the caller owns the box, so it is destroyed right after.
    gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
}

}  // namespace mvr::shell
