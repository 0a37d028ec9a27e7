// The page's dialogs: the toolkit's native file chooser and a message box, in the interface
// language.
#include "shell/gtk/gtk_shell_impl.h"

#include <filesystem>
#include <string>
#include <vector>

namespace mvr::shell {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Where the chooser opens: the page's default path (a folder, or a file in one), else, for a
// bare name to save, where the last save went or the home folder, never in the program's
// working folder, which the toolkit would take. A save also gets the default file name.
void point_chooser(GtkFileChooser* chooser, bool save, const std::string& def, const std::string& last_save_folder) {
    fs::path p(def);
    std::error_code ec;
    if (!def.empty() && fs::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (p.has_parent_path()) {
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    } else if (save) {
        const std::string folder = last_save_folder.empty() ? std::string(g_get_home_dir()) : last_save_folder;
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    }
    if (save && !def.empty() && !fs::is_directory(p, ec))
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const FileFilter& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        if (!f.name.empty()) gtk_file_filter_set_name(filter, f.name.c_str());
        for (const std::string& e : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// The chooser's answer: null when it was closed, else the path, or the list of paths when
// several may be chosen. A save's folder is kept for the next one.
void on_file_chosen(GtkNativeDialog* d, gint response, gpointer data) {
    auto* r = static_cast<Reply*>(g_object_get_data(G_OBJECT(d), "mvr-reply"));
    bool many = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "mvr-multiple"));
    if (response != GTK_RESPONSE_ACCEPT) {
        r->resolve(nullptr);
    } else if (many) {
        json list = json::array();
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
        for (GSList* l = files; l; l = l->next) {
            list.push_back(static_cast<char*>(l->data));
            g_free(l->data);
        }
        g_slist_free(files);
        r->resolve(list);
    } else {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
        if (name && GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "mvr-save")))
            static_cast<GtkShell::Impl*>(data)->last_save_folder = fs::path(name).parent_path().string();
        if (name)
            r->resolve(std::string(name));
        else
            r->resolve(nullptr);
        g_free(name);
    }
    g_object_unref(d);
}

// The buttons carry the interface language's labels, not the toolkit's.
void add_message_buttons(GtkWidget* dlg, GtkButtonsType bt, Lang lang) {
    auto add = [&](Text label, GtkResponseType response) {
        gtk_dialog_add_button(GTK_DIALOG(dlg), native_text(label, lang), response);
    };
    if (bt == GTK_BUTTONS_OK_CANCEL) {
        add(Text::DialogCancel, GTK_RESPONSE_CANCEL);
        add(Text::DialogOk, GTK_RESPONSE_OK);
    } else if (bt == GTK_BUTTONS_YES_NO) {
        add(Text::DialogNo, GTK_RESPONSE_NO);
        add(Text::DialogYes, GTK_RESPONSE_YES);
    } else {
        add(Text::DialogOk, GTK_RESPONSE_OK);
    }
}

// The box's answer: the button pressed, else the answer a closed box of its kind gives.
const char* message_answer(gint response, GtkButtonsType bt) {
    if (response == GTK_RESPONSE_OK) return "Ok";
    if (response == GTK_RESPONSE_YES) return "Yes";
    if (response == GTK_RESPONSE_NO) return "No";
    if (bt == GTK_BUTTONS_OK) return "Ok";
    if (bt == GTK_BUTTONS_YES_NO) return "No";
    return "Cancel";
}

void on_message_closed(GtkDialog* d, gint response, gpointer) {
    auto* r = static_cast<Reply*>(g_object_get_data(G_OBJECT(d), "mvr-reply"));
    auto bt = static_cast<GtkButtonsType>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "mvr-buttons")));
    r->resolve(message_answer(response, bt));
    gtk_widget_destroy(GTK_WIDGET(d));
}

// The answer goes with the dialog, and with it when no answer came.
void hold_reply(GObject* dialog, const Reply& reply) {
    g_object_set_data_full(dialog, "mvr-reply", new Reply(reply), [](gpointer p) { delete static_cast<Reply*>(p); });
}

}  // namespace

void GtkShell::Impl::dialog_file(bool save, const FileDialogOptions& options, Reply& reply) {
    const bool directory = options.directory;
    const bool multiple = options.multiple && !save;
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    // The buttons in the interface language, and a title when the page gives none.
    const Lang lang = ui_lang();
    std::string title = options.title;
    if (title.empty())
        title = native_text(save        ? Text::DialogSaveTitle
                            : directory ? Text::DialogFolderTitle
                                        : Text::DialogOpenTitle,
                            lang);
    const char* accept = native_text(save ? Text::DialogSave : directory ? Text::DialogSelect : Text::DialogOpen, lang);
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window), action, accept,
                                                            native_text(Text::DialogCancel, lang));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (multiple) gtk_file_chooser_set_select_multiple(chooser, TRUE);
    point_chooser(chooser, save, options.default_path, last_save_folder);
    add_filters(chooser, options.filters);
    hold_reply(G_OBJECT(dlg), reply);
    g_object_set_data(G_OBJECT(dlg), "mvr-multiple", GINT_TO_POINTER(multiple));
    g_object_set_data(G_OBJECT(dlg), "mvr-save", GINT_TO_POINTER(save));
    g_signal_connect(dlg, "response", G_CALLBACK(on_file_chosen), this);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

void GtkShell::Impl::message_dialog(Reply& reply, const std::string& body, const std::optional<std::string>& title_arg,
                                    const std::optional<std::string>& kind, const std::optional<std::string>& buttons) {
    const std::string title = title_arg.value_or("");
    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                          : kind == "error" ? GTK_MESSAGE_ERROR
                                            : GTK_MESSAGE_INFO;
    GtkButtonsType bt = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                        : buttons == "YesNo"  ? GTK_BUTTONS_YES_NO
                                              : GTK_BUTTONS_OK;
    // A title bar may be missing or show no title, so the title also heads the box's own text.
    GtkWidget* dlg = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                            title.empty() ? body.c_str() : title.c_str());
    if (!title.empty()) {
        gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", body.c_str());
    }
    add_message_buttons(dlg, bt, ui_lang());
    hold_reply(G_OBJECT(dlg), reply);
    g_object_set_data(G_OBJECT(dlg), "mvr-buttons", GINT_TO_POINTER(static_cast<int>(bt)));
    g_signal_connect(dlg, "response", G_CALLBACK(on_message_closed), nullptr);
    gtk_widget_show(dlg);
}

}  // namespace mvr::shell
