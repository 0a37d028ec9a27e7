// The handler is the desktop entry "<data home>/applications/<identifier>-<scheme>.desktop",
// made the default for "x-scheme-handler/<scheme>" in "<config home>/mimeapps.list".
#include "platform/url_scheme.h"

#include "platform/linux/entry_file.h"
#include "platform/linux/xdg_dirs.h"

#include <glib.h>

#include <vector>

namespace mvr::platform {
namespace fs = std::filesystem;

namespace {
// Puts id first in the list of a key, keeping the other entries.
void put_first(GKeyFile* kf, const char* group, const std::string& key, const std::string& id) {
    // The existing list may be absent (no such group or key), in which case list is null and only
    // id is kept; matches of id and empty entries are dropped, so an existing
    // "a.desktop;x.desktop" with id "x.desktop" becomes "x.desktop;a.desktop".
    gsize n = 0;
    gchar** list = g_key_file_get_string_list(kf, group, key.c_str(), &n, nullptr);
    std::vector<std::string> items{id};
    for (gsize i = 0; list && i < n; ++i)
        if (id != list[i] && *list[i]) items.emplace_back(list[i]);
    g_strfreev(list);
    std::vector<const gchar*> ptrs;
    for (auto& s : items) ptrs.push_back(s.c_str());
    g_key_file_set_string_list(kf, group, key.c_str(), ptrs.data(), ptrs.size());
}
}  // namespace

Result<void> register_url_scheme(const std::string& scheme, const std::string& identifier,
                                 const std::string& product_name, const fs::path& program) {
    auto data = xdg::data_home();
    auto config = xdg::config_home();
    // With neither an absolute XDG variable nor HOME set, nothing is written and an Io error is
    // returned.
    if (!data || !config) return AppError::io("le cartelle dell'utente sono sconosciute");
    std::string id = identifier + "-" + scheme + ".desktop";
    std::string mime = "x-scheme-handler/" + scheme;
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + product_name + "\nComment=URL:" + identifier +
                        " protocol\nExec=" + xdg::exec_quote(program.string()) +
                        " %u\nTerminal=false\nNoDisplay=true\nMimeType=" + mime + ";\n";
    // The entry is written first; if that write fails, mimeapps.list is left untouched.
    MVR_TRY(xdg::write_entry_file(*data / "applications" / id, entry));

    fs::path list = *config / "mimeapps.list";
    GKeyFile* kf = g_key_file_new();
    GError* err = nullptr;
    // A missing mimeapps.list is not an error: kf stays empty and a new file is created. Any other
    // load failure returns without rewriting the user's file. KEEP_COMMENTS preserves existing
    // comments when the file is rewritten.
    if (!g_key_file_load_from_file(kf, list.c_str(), G_KEY_FILE_KEEP_COMMENTS, &err)) {
        bool missing = g_error_matches(err, G_FILE_ERROR, G_FILE_ERROR_NOENT);
        std::string msg = err ? err->message : "";
        g_clear_error(&err);
        if (!missing) {
            g_key_file_free(kf);
            return AppError::io(msg);
        }
    }
    // Both groups get the id in first place, and their other entries are kept in order.
    put_first(kf, "Default Applications", mime, id);
    put_first(kf, "Added Associations", mime, id);
    gsize len = 0;
    gchar* text = g_key_file_to_data(kf, &len, nullptr);
    std::string content(text ? text : "", len);
    g_free(text);
    g_key_file_free(kf);
    return xdg::write_entry_file(list, content);
}

}  // namespace mvr::platform
