/*
 * Maps the tray menu and the shell's messages onto the native text catalogue in a given language.
 * Named placeholders are filled where a message carries a job code or a path.
 */
#include "shell/texts.h"

namespace mvr::shell {

namespace {
// The separator entry has a null id and no label; tray_label turns it into "".
const std::array<TrayItem, 8> kMenu = {{
    {"show", Text::TrayShow},
    {"open_folder", Text::TrayOpenFolder},
    {"toggle_polling", Text::TrayTogglePolling},
    {"open_settings", Text::TrayOpenSettings},
    {"update_app", Text::TrayUpdateApp},
    {"logout", Text::TrayLogout},
    {nullptr, std::nullopt},
    {"quit", Text::TrayQuit},
}};
}  // namespace

const std::array<TrayItem, 8>& tray_menu() { return kMenu; }
const char* tray_label(const TrayItem& item, Lang lang) { return item.label ? native_text(*item.label, lang) : ""; }
std::string tray_hint_body(Lang lang) { return native_text(Text::TrayHint, lang); }
std::string tenant_mismatch_body(Lang lang) { return native_text(Text::TenantMismatch, lang); }
std::string unguarded_body(Lang lang) { return native_text(Text::Unguarded, lang); }

std::string job_folder_missing_body(Lang lang, const std::string& codice) {
    return fill_placeholder(native_text(Text::JobFolderMissing, lang), "codice", codice);
}

// A missing data folder wins over the error kind. With a Db error and data_dir "/d", the text
// names "/d/synced.db".
std::string start_failure_body(Lang lang, AppError::Kind kind, const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir) return native_text(Text::StartNoHome, lang);
    if (kind == AppError::Kind::Io)
        return fill_placeholder(native_text(Text::StartDataFolder, lang), "path", data_dir->string());
    if (kind == AppError::Kind::Db)
        return fill_placeholder(native_text(Text::StartDatabase, lang), "path", (*data_dir / "synced.db").string());
    return native_text(Text::StartOther, lang);
}

}  // namespace mvr::shell
