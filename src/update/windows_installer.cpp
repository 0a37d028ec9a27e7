/*
 * Classifies an update package by its leading bytes and builds the command line that runs it in
 * passive mode. windows_package_kind tests the MSI signature first, then "MZ", then the accepted
 * ZIP signatures, and returns nothing for anything else, an empty span included.
 * windows_installer_launch quotes each program argument with quote_windows_argument. For NSIS the
 * quoted arguments follow the installer flags directly, while for MSI the whole quoted list
 * becomes the value of the LAUNCHAPPARGS property, with its quotes doubled.
 */
#include "update/windows_installer.h"

#include <cstring>

// Free of system calls and of libraries beyond the standard one, so that the Windows build
// compiles it too; reading a ZIP package is in windows_installer_zip.cpp.
namespace mvr::update {

std::optional<WindowsPackageKind> windows_package_kind(std::span<const std::uint8_t> h) {
    static const std::uint8_t cfb[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    // The length is checked before each comparison, so a head shorter than a signature never
    // matches it and the next test is tried.
    if (h.size() >= 8 && std::memcmp(h.data(), cfb, 8) == 0) return WindowsPackageKind::Msi;
    if (h.size() >= 2 && h[0] == 'M' && h[1] == 'Z') return WindowsPackageKind::Nsis;
    if (h.size() >= 4 && h[0] == 'P' && h[1] == 'K' &&
        ((h[2] == 3 && h[3] == 4) || (h[2] == 5 && h[3] == 6) || (h[2] == 7 && h[3] == 8)))
        return WindowsPackageKind::Zip;
    return std::nullopt;
}

std::string quote_windows_argument(std::string_view arg) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            out.append(backslashes * 2 + 1, '\\');
        else
            out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');  // before the closing quote
    out += '"';
    return out;
}

WindowsLaunch windows_installer_launch(WindowsPackageKind kind, const std::string& installer_path,
                                       const std::vector<std::string>& program_args,
                                       const std::optional<std::string>& systemroot) {
    std::string quoted;
    // Each quoted argument carries its own leading space, so the list can be appended straight
    // after the flags.
    for (const auto& a : program_args) quoted.append(" ").append(quote_windows_argument(a));
    WindowsLaunch l;
    if (kind != WindowsPackageKind::Msi) {
        l.program = installer_path;
        l.arguments = "/P /R /UPDATE /ARGS" + quoted;
        return l;
    }
    if (systemroot) {
        std::string root = *systemroot;
        while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
        l.program = root + "\\System32\\msiexec.exe";
    } else {
        l.program = "msiexec.exe";
    }
    // Inside a quoted MSI property value a double quote is written twice.
    std::string inner = quoted.empty() ? "" : quoted.substr(1);
    std::string property;
    for (char c : inner) property += c == '"' ? std::string("\"\"") : std::string(1, c);
    l.arguments = "/i " + quote_windows_argument(installer_path) +
                  " /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"" + property + "\"";
    return l;
}

}  // namespace mvr::update
