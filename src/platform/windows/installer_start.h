#pragma once
// Handing an update's installer to Windows: the installer goes to a file in a new
// temporary folder, then the shell starts it with its command line.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "errors/app_error.h"

namespace mvr::platform::win {

// Writes the installer to "<temp>\mvr-update-<unique>\<file_name>" (file_name such as
// "update.exe" or "update.msi"). Io with the system's message on failure.
Result<std::filesystem::path> write_installer_file(std::span<const std::uint8_t> installer,
                                                   const std::string& file_name);

// ShellExecuteW with the verb "open", the program, its arguments and a normally shown
// window. The answer is not awaited and its result is not reported: the program ends next.
void start_installer(const std::string& program, const std::string& arguments);

}  // namespace mvr::platform::win
