#include "language/language.h"

#include <vector>

#include "platform/preferred_languages.h"

namespace mvr {

UiLang lang_from_text(std::string_view locale) {
    std::string prefix(locale.substr(0, locale.find_first_of("_-")));
    for (char& c : prefix)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (prefix == "it") return UiLang::It;
    if (prefix == "es") return UiLang::Es;
    if (prefix == "fr") return UiLang::Fr;
    if (prefix == "de") return UiLang::De;
    return UiLang::En;
}

UiLang lang_from_locale(const std::optional<std::string>& locale) {
    if (locale) return lang_from_text(*locale);
    std::vector<std::string> preferred = platform::preferred_display_languages();
    return lang_from_text(preferred.empty() ? std::string_view() : std::string_view(preferred.front()));
}

}  // namespace mvr
