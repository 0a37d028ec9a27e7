#pragma once
// The Windows update package: an NSIS installer, an MSI package, or a ZIP holding one of
// them, and the passive-mode command line that starts it. Pure functions without system
// calls, so that the Windows build uses them as they are.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.h"

namespace mvr::update {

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
