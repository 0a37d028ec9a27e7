#pragma once
#include <filesystem>
#include <optional>

namespace mvr::platform {
// The user's profile folder: HOME here, or with none the folder of the user's entry in the
// password database; empty when neither names one.
std::optional<std::filesystem::path> home_dir();
}  // namespace mvr::platform
