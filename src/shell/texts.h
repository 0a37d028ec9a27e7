#pragma once
// The shell's own texts, read from the catalogue of native texts.

#include "language/native_texts.h"

#include <array>
#include <cstdint>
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

inline constexpr const char* kProductName = "Mevrano Fetchwell";

}  // namespace mvr::shell
