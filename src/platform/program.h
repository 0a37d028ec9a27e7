#pragma once
// The running program file.

#include <filesystem>
#include <optional>

namespace mvr::platform {

// A new version on trial runs from the folder it was unpacked into; the update names, in this
// variable, the path the program will have once it is installed (and has had before, should
// the trial fail).
inline constexpr const char* kInstalledProgramEnv = "MVR_INSTALLED_PROGRAM";

// An installed folder's name may be a link to a version folder beside it,
// ".<name>" kVersionFolderTag "<suffix>": an update switches the link to the new version's
// folder with one rename.
inline constexpr const char* kVersionFolderTag = ".v-";

// Full path of the program file: the installed path that kInstalledProgramEnv named at start,
// else the file that is running, named through the installed folder's link when it runs from
// a version folder; none when the system cannot tell or that file is no longer there (it was
// removed while it runs), so that no entry names a program that is gone.
std::optional<std::filesystem::path> program_path();

// Takes the installed path from kInstalledProgramEnv (an absolute path only) and removes the
// variable, so that nothing the program starts inherits it. Called once at start.
void adopt_installed_program_path();

}  // namespace mvr::platform
