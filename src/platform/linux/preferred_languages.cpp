#include "platform/preferred_languages.h"

#include <cstdlib>
#include <string_view>

namespace mvr::platform {
namespace {

// "fr_FR.UTF-8@euro" -> "fr-FR"; "C" and "POSIX" name no language.
std::string language_name(std::string_view locale) {
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale == "C" || locale == "POSIX") return {};
    std::string out(locale);
    for (char& c : out)
        if (c == '_') c = '-';
    return out;
}

const char* non_empty_env(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

}  // namespace

std::vector<std::string> preferred_display_languages() {
    // The order gettext and GLib use: LANGUAGE (a colon-separated list) first, then the
    // message locale from LC_ALL, LC_MESSAGES or LANG, whichever is set first.
    if (const char* list = non_empty_env("LANGUAGE")) {
        std::string_view rest(list);
        while (!rest.empty()) {
            std::size_t colon = rest.find(':');
            std::string_view entry = rest.substr(0, colon);
            if (!entry.empty()) {
                std::string name = language_name(entry);
                if (name.empty()) return {};
                return {name};
            }
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* v = non_empty_env(var)) {
            std::string name = language_name(v);
            if (name.empty()) return {};
            return {name};
        }
    }
    return {};
}

}  // namespace mvr::platform
