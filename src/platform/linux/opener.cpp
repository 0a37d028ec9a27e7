/*
 * Opens a local folder or a URL with the desktop's default handler through GIO. A folder's path is
 * first turned into a file URI, so both kinds go through the same launch.
 */
#include "platform/opener.h"

#include <gio/gio.h>

namespace mvr::platform {

namespace {
Result<void> launch(const char* uri) {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(uri, nullptr, &err)) return ok();
    // The message is copied before the error is freed. A fixed text is used when GIO sets no
    // error.
    std::string msg = err ? err->message : "apertura non riuscita";
    g_clear_error(&err);
    return AppError::io(msg);
}
}  // namespace

Result<void> open_folder_path(const std::filesystem::path& folder) {
    GFile* f = g_file_new_for_path(folder.c_str());
    gchar* uri = g_file_get_uri(f);
    auto r = launch(uri);
    g_free(uri);
    g_object_unref(f);
    return r;
}

Result<void> open_url(const std::string& url) { return launch(url.c_str()); }

}  // namespace mvr::platform
