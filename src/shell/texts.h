#pragma once
// The shell's own texts, read from the catalogue of native texts.

#include "errors/app_error.h"
#include "language/native_texts.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace mvr::shell {

using Lang = UiLang;

// The language of the locale setting; with none, the user's preferred language.
inline Lang lang_of(const std::optional<std::string>& locale) { return lang_from_locale(locale); }

struct TrayItem {
    const char* id;  // nullptr: the separator
    std::optional<Text> label;
};
// The tray menu in its order: seven items and one separator.
const std::array<TrayItem, 8>& tray_menu();
const char* tray_label(const TrayItem& item, Lang lang);

std::string tray_hint_body(Lang lang);
std::string tenant_mismatch_body(Lang lang);
// Shown when the program runs without the single-instance guard.
std::string unguarded_body(Lang lang);
std::string job_folder_missing_body(Lang lang, const std::string& codice);
// What the start-failure box says failed, with its path: the data folder for a failure of the
// file system, its database for one of the database, the home folder when there is no data
// folder; anything else as unexpected (the log has the reason, in Italian).
std::string start_failure_body(Lang lang, AppError::Kind kind, const std::optional<std::filesystem::path>& data_dir);

inline constexpr const char* kProductName = "Mevrano Fetchwell";

}  // namespace mvr::shell
