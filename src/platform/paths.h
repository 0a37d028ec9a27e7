#pragma once
#include <filesystem>
#include <optional>

namespace mvr::platform {
// The user's profile folder (HOME here); empty when the environment does not name one.
std::optional<std::filesystem::path> home_dir();
}  // namespace mvr::platform
