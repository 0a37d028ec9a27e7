#pragma once
// The sync engine's desktop notifications and the clash report to the web interface.
#include <cstdint>
#include <string>

#include "language/language.h"

namespace mvr {

inline constexpr const char* kProductName = "Mevrano Fetchwell";

// Body of the notice about newly downloaded files ("✓ 1 new file downloaded", ...).
std::string new_files_text(UiLang lang, std::uint64_t count);
// Body of the notice about files that clash with a different local file of the same name.
std::string collisions_text(UiLang lang, std::uint64_t count);

}  // namespace mvr
