#pragma once
// Installing a verified update package.
//
// Linux: the package is an archive (any format and compression libarchive reads; tar.gz is
// the published one) holding the contents of the program's installed folder. It is unpacked
// beside that folder, swapped in by rename and the new program is started.
//
// Windows: the package is an NSIS installer, an MSI package, or a ZIP holding one of them;
// the functions below build the installer's command line for the Windows build.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.h"

namespace mvr::update {

struct InstallTarget {
    std::filesystem::path folder;   // the installed folder that the archive replaces
    std::filesystem::path program;  // the executable, relative to `folder`
    std::vector<std::string> args;  // the program's own arguments (after its path)
};

// The running program's target: its executable's folder (that folder's parent when it is
// named "bin") and the arguments it was started with. Refuses shared system folders.
Result<InstallTarget> current_install_target();

struct InstallHooks {
    // Runs right before the new program is started (the shell releases its single-instance
    // guard here), and again with false when starting failed and the old program stays.
    std::function<void(bool starting)> before_start;
};

// Writes the package to a private temporary file, unpacks it beside the target folder
// (refusing any entry or link that would reach outside it), swaps it in and starts the new
// program with the same arguments. On success the caller ends the program. On failure (Io)
// the old program is in place, whole.
Result<void> install_archive_package(std::span<const std::uint8_t> package, const InstallTarget& target,
                                     const InstallHooks& hooks = {});

// Unpacks an archive into the empty folder `dest` with the same refusals. Exposed for tests.
Result<void> unpack_archive_file(const std::filesystem::path& archive, const std::filesystem::path& dest);

// ---- Windows installer command lines (pure; used by the Windows build) ----

enum class WindowsPackageKind { Nsis, Msi, Zip };

// From the first bytes: "MZ" (NSIS installer), D0 CF 11 E0 A1 B1 1A E1 (MSI), a ZIP signature.
std::optional<WindowsPackageKind> windows_package_kind(std::span<const std::uint8_t> head);

// The NSIS installer or MSI package inside a ZIP package (the first entry whose content is
// one), with its kind. Failure: Io.
struct WindowsInstaller {
    WindowsPackageKind kind;
    std::vector<std::uint8_t> bytes;
};
Result<WindowsInstaller> windows_installer_from_package(std::span<const std::uint8_t> package);

// One argument quoted the way the Windows C runtime splits command lines.
std::string quote_windows_argument(std::string_view arg);

struct WindowsLaunch {
    std::string program;    // what ShellExecuteW opens
    std::string arguments;  // its parameters, joined by single spaces
};
// The passive-mode command line: NSIS "/P /R /UPDATE /ARGS <args>"; MSI through
// %SYSTEMROOT%\System32\msiexec.exe (plain "msiexec.exe" without SYSTEMROOT) with
// "/i <path> /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="<args>"".
WindowsLaunch windows_installer_launch(WindowsPackageKind kind, const std::string& installer_path,
                                       const std::vector<std::string>& program_args,
                                       const std::optional<std::string>& systemroot);

}  // namespace mvr::update
