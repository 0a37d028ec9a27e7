#pragma once
// Start with the user's session: one start-up entry named after the product that starts the
// program file (its full path, quoted, no arguments).

#include "errors/app_error.h"

#include <filesystem>
#include <string>

namespace mvr::platform {

// enable: writes (or rewrites) the entry and marks it approved.
// disable: removes the entry; fails when there is none.
// The failure's text is the system's message.
Result<void> set_autostart(const std::string& product_name, const std::filesystem::path& program, bool enable);

// Whether the entry exists (tests and diagnostics).
bool autostart_entry_exists(const std::string& product_name);

}  // namespace mvr::platform
