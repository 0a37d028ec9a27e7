/*
 * Picks an interface language from a locale text's lowercased prefix, or from the platform's first
 * preferred display language when no setting is given.
 */
#include "language/language.h"

#include <vector>

#include "platform/preferred_languages.h"

namespace mvr {

UiLang lang_from_text(std::string_view locale) {
    // With no '_' or '-' the whole text is the prefix, so "it.UTF-8" falls to English.
    std::string prefix(locale.substr(0, locale.find_first_of("_-")));
    for (char& c : prefix)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    for (std::size_t i = 0; i < kUiLangCount; ++i)
        if (prefix == kUiLangCodes[i]) return static_cast<UiLang>(i);
    return UiLang::En;
}

UiLang lang_from_locale(const std::optional<std::string>& locale) {
    if (locale) return lang_from_text(*locale);
    std::vector<std::string> preferred = platform::preferred_display_languages();
    return lang_from_text(preferred.empty() ? std::string_view() : std::string_view(preferred.front()));
}

}  // namespace mvr
