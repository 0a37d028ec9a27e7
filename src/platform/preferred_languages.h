#pragma once
// The user's preferred display languages, as the desktop names them.

#include <string>
#include <vector>

namespace mvr::platform {

// Language names such as "it-IT" or "fr", most preferred first, as UTF-8 text (language,
// then region, joined by "-"; no encoding or modifier). Empty when the system names none.
std::vector<std::string> preferred_display_languages();

}  // namespace mvr::platform
