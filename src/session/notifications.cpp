/*
 * Builds the localized notice bodies from native texts, with the count in the "n" placeholder.
 * Only the new-files notice has its own singular text.
 */
#include "session/notifications.h"

#include "language/native_texts.h"

namespace mvr {

std::string new_files_text(UiLang lang, std::uint64_t count) {
    if (count == 1) return native_text(Text::OneNewFile, lang);
    return fill_placeholder(native_text(Text::NewFiles, lang), "n", std::to_string(count));
}

std::string collisions_text(UiLang lang, std::uint64_t count) {
    return fill_placeholder(native_text(Text::Collisions, lang), "n", std::to_string(count));
}

}  // namespace mvr
