// The opener and the installer start, seen at the ShellExecuteW door (nothing is opened:
// a headless Wine would hand folders and pages to the host's desktop).
#include <windows.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/opener.h"
#include "platform/windows/installer_start.h"
#include "platform/windows/shell_execute.h"

namespace mvr::platform {
namespace {

// Every request the fake call saw, in call order; SetUp clears it so each test starts with none.
std::vector<win::ShellRequest> seen;
// The error the fake call reports: zero gives the answer {true, 0}, anything else {false, code}.
unsigned long answer_error = 0;

win::ShellAnswer record(const win::ShellRequest& r) {
    seen.push_back(r);
    return {answer_error == 0, answer_error};
}

struct Hooked : ::testing::Test {
    void SetUp() override {
        seen.clear();
        answer_error = 0;
        // Installed before every test in this fixture so nothing is really opened; TearDown puts
        // back the real call for the tests outside the fixture.
        win::set_shell_execute_hook(&record);
    }
    void TearDown() override { win::set_shell_execute_hook(nullptr); }
};

TEST_F(Hooked, FoldersAndPagesOpenWithTheOpenVerb) {
    ASSERT_TRUE(open_folder_path(L"C:\\Users\\u\\Mevrano Fetchwell\\Clinica \u00c8\\AB12C").ok());
    ASSERT_TRUE(open_url("https://127.0.0.1:47443/dashboard/lavori/abc").ok());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].verb, L"open");
    EXPECT_EQ(seen[0].file, L"C:\\Users\\u\\Mevrano Fetchwell\\Clinica \u00c8\\AB12C");
    // An empty parameters string stands for none; shell_execute then passes nullptr to the system.
    EXPECT_EQ(seen[0].parameters, L"");
    EXPECT_EQ(seen[0].show, SW_SHOWNORMAL);
    EXPECT_EQ(seen[1].verb, L"open");
    EXPECT_EQ(seen[1].file, L"https://127.0.0.1:47443/dashboard/lavori/abc");

    // From here the fake call fails, and open_url must turn the code into an Io error whose text
    // carries it as " (os error N)".
    answer_error = ERROR_NO_ASSOCIATION;
    auto failed = open_url("mvrx://nothing");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Io);
    EXPECT_NE(failed.error().text().find("(os error 1155)"), std::string::npos) << failed.error().text();
}

TEST_F(Hooked, InstallerIsWrittenToANewFolderAndStartedThroughTheShell) {
    const std::vector<std::uint8_t> bytes = {'M', 'Z', 0, 1, 2, 0xff};
    auto first = win::write_installer_file(bytes, "update.exe");
    auto second = win::write_installer_file(bytes, "update.msi");
    ASSERT_TRUE(first.ok()) << first.error().text();
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_EQ(first->filename(), "update.exe");
    EXPECT_EQ(second->filename(), "update.msi");
    // Each call writes into a fresh folder of its own, so the two installers never share a parent.
    EXPECT_NE(first->parent_path(), second->parent_path());
    std::ifstream in(*first, std::ios::binary);
    EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), bytes);

    win::start_installer(
        "C:\\Windows\\System32\\msiexec.exe",
        "/i \"" + second->string() + "\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].verb, L"open");
    EXPECT_EQ(seen[0].file, L"C:\\Windows\\System32\\msiexec.exe");
    EXPECT_EQ(seen[0].parameters,
              L"/i \"" + second->wstring() + L"\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
    EXPECT_EQ(seen[0].show, SW_SHOWNORMAL);
    // Closed first so the installer file is not held open while it and its folder are removed.
    in.close();
    // Each file goes before its parent folder, which can only be removed once it is empty.
    for (const auto& f : {*first, *second}) {
        std::filesystem::remove(f);
        std::filesystem::remove(f.parent_path());
    }
}

// The real call, on a file that does not exist: nothing starts, and the failure carries the
// system's text.
TEST(WindowsShell, RealCallReportsAMissingFile) {
    // No hook is installed here, so the real ShellExecuteW runs on a missing path and fails.
    auto failed = open_folder_path(L"C:\\mvr-does-not-exist\\nowhere");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Io);
    EXPECT_FALSE(failed.error().text().empty());
}

}  // namespace
}  // namespace mvr::platform
