// The update installer's command lines as Windows itself reads them.
#include <windows.h>
#include <gtest/gtest.h>
#include <shellapi.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/windows/wide_text.h"
#include "update/windows_installer.h"

namespace {

using mvr::update::windows_installer_launch;
using mvr::update::WindowsPackageKind;

// Splits a line with CommandLineToArgvW, the parser Windows programs get their argv from, and
// narrows each piece back to UTF-8. The array the call returns is freed with LocalFree.
std::vector<std::string> split_like_windows(const std::string& line) {
    int argc = 0;
    std::wstring wide = mvr::platform::win::widen(line);
    wchar_t** argv = CommandLineToArgvW(wide.c_str(), &argc);
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) out.push_back(mvr::platform::win::narrow(argv[i]));
    LocalFree(argv);
    return out;
}

// Returns nothing when SYSTEMROOT is unset (the call returns 0) or does not fit the buffer (the
// call then returns the size it needs, which is at least MAX_PATH).
std::optional<std::string> system_root() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"SYSTEMROOT", buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::nullopt;
    return mvr::platform::win::narrow(std::wstring(buf, n));
}

// Covers a plain flag, a space, embedded quotes, a trailing backslash that could escape a closing
// quote, and an empty argument that must survive as "".
const std::vector<std::string> kProgramArgs = {"--minimized", "two words", "say \"hi\"", "C:\\dir\\", ""};

TEST(InstallerCommand, NsisArgumentsReachTheInstallerUnchanged) {
    auto launch =
        windows_installer_launch(WindowsPackageKind::Nsis, "C:\\Temp dir\\update.exe", kProgramArgs, system_root());
    EXPECT_EQ(launch.program, "C:\\Temp dir\\update.exe");
    // The program path is prepended in quotes because the parser reads the first token by its own
    // rules. The expected list therefore starts with that path.
    auto argv = split_like_windows("\"" + launch.program + "\" " + launch.arguments);
    std::vector<std::string> expected = {launch.program, "/P", "/R", "/UPDATE", "/ARGS"};
    expected.insert(expected.end(), kProgramArgs.begin(), kProgramArgs.end());
    EXPECT_EQ(argv, expected);
}

TEST(InstallerCommand, MsiGoesThroughTheSystemsMsiexecInPassiveMode) {
    auto root = system_root();
    // The expected msiexec path is built from SYSTEMROOT, so the test cannot go on without it.
    ASSERT_TRUE(root.has_value());
    auto launch = windows_installer_launch(WindowsPackageKind::Msi, "C:\\Temp dir\\update.msi", kProgramArgs, root);
    EXPECT_EQ(launch.program, *root + "\\System32\\msiexec.exe");
    // Checks that the msiexec the launch names actually exists on this machine.
    EXPECT_NE(GetFileAttributesW(mvr::platform::win::widen(launch.program).c_str()), INVALID_FILE_ATTRIBUTES);

    // msiexec reads the property itself (a doubled quote inside the value is one quote), so
    // the line is split there; what precedes it is an ordinary command line.
    const std::string marker = " LAUNCHAPPARGS=\"";
    auto at = launch.arguments.find(marker);
    ASSERT_NE(at, std::string::npos) << launch.arguments;
    auto argv = split_like_windows("\"" + launch.program + "\" " + launch.arguments.substr(0, at));
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
              (std::vector<std::string>{"/i", "C:\\Temp dir\\update.msi", "/passive", "/promptrestart",
                                        "AUTOLAUNCHAPP=True"}));
    std::string quoted = launch.arguments.substr(at + marker.size());
    // The property must end with its closing quote, which is removed before decoding.
    ASSERT_TRUE(quoted.size() >= 1 && quoted.back() == '"');
    quoted.pop_back();
    std::string value;
    // Undoes the MSI doubling: each "" yields one quote. A quote that is not followed by another
    // fails the test.
    for (size_t i = 0; i < quoted.size(); ++i) {
        value += quoted[i];
        if (quoted[i] == '"') {
            ASSERT_TRUE(i + 1 < quoted.size() && quoted[i + 1] == '"') << "a lone quote ends the value early";
            ++i;
        }
    }
    // The installer starts the program with that value as its arguments.
    auto restarted = split_like_windows("program.exe " + value);
    EXPECT_EQ(std::vector<std::string>(restarted.begin() + 1, restarted.end()), kProgramArgs);
}

}  // namespace
