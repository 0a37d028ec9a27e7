/*
 * Checks that home_dir follows USERPROFILE, including non-ASCII text and empty or unset values,
 * and that program_path names this running test file. The first test puts the variable back
 * afterwards.
 */
#include <windows.h>
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/program.h"

namespace mvr::platform {
namespace {

TEST(WindowsPaths, ProfileFolderComesFromUserprofile) {
    // 32768 characters holds the longest value an environment variable can have, so the saved
    // value fits.
    wchar_t saved[32768];
    DWORD n = GetEnvironmentVariableW(L"USERPROFILE", saved, 32768);
    ASSERT_GT(n, 0u);

    SetEnvironmentVariableW(L"USERPROFILE", L"C:\\Users\\J\u00f6rg \U0001F511");
    EXPECT_EQ(home_dir(), std::filesystem::path(L"C:\\Users\\J\u00f6rg \U0001F511"));
    SetEnvironmentVariableW(L"USERPROFILE", L"");
    EXPECT_EQ(home_dir(), std::nullopt);
    SetEnvironmentVariableW(L"USERPROFILE", nullptr);
    EXPECT_EQ(home_dir(), std::nullopt);

    SetEnvironmentVariableW(L"USERPROFILE", saved);
}

TEST(WindowsPaths, ProgramPathIsTheRunningFile) {
    auto program = program_path();
    ASSERT_TRUE(program.has_value());
    EXPECT_TRUE(program->is_absolute());
    EXPECT_EQ(program->filename(), "test_paths.exe");
    EXPECT_TRUE(std::filesystem::is_regular_file(*program));
}

}  // namespace
}  // namespace mvr::platform
