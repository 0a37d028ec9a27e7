#pragma once
// Writing the desktop entries and lists this layer keeps in the user's folders.
#include "errors/app_error.h"

#include <filesystem>
#include <string>

namespace mvr::platform::xdg {

// Writes `text` to `path` whole or not at all: the parent folders are made, the text goes to
// a temporary file of its own beside it, on the disk, and is then renamed over `path`.
Result<void> write_entry_file(const std::filesystem::path& path, const std::string& text);

}  // namespace mvr::platform::xdg
