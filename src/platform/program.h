#pragma once
// The running program file.

#include <filesystem>
#include <optional>

namespace mvr::platform {

// Full path of the program file that is running; none when the system cannot tell.
std::optional<std::filesystem::path> program_path();

}  // namespace mvr::platform
