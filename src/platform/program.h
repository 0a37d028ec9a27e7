#pragma once
// The running program file.

#include <filesystem>
#include <optional>

namespace mvr::platform {

// A new version on trial runs from the folder it was unpacked into; the update names, in this
// variable, the path the program will have once it is installed (and has had before, should
// the trial fail).
inline constexpr const char* kInstalledProgramEnv = "MVR_INSTALLED_PROGRAM";

// Full path of the program file: the installed path that kInstalledProgramEnv named at start,
// else the file that is running; none when the system cannot tell.
std::optional<std::filesystem::path> program_path();

// Takes the installed path from kInstalledProgramEnv (an absolute path only) and removes the
// variable, so that nothing the program starts inherits it. Called once at start.
void adopt_installed_program_path();

}  // namespace mvr::platform
