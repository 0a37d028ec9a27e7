// Start with the session and the URL scheme, read back from the registry of the test's
// Wine user.
#include <windows.h>
#include <gtest/gtest.h>
#include <shellapi.h>

#include "platform/autostart.h"
#include "platform/url_scheme.h"

namespace mvr::platform {
namespace {

const wchar_t* const kRun = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t* const kApproved = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

std::optional<std::wstring> text_value(const std::wstring& key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_ANY, &type, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    if (type != REG_SZ) return std::nullopt;
    std::wstring out(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, out.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    out.resize(size / sizeof(wchar_t));
    while (!out.empty() && out.back() == L'\0') out.pop_back();
    return out;
}

std::optional<std::vector<BYTE>> binary_value(const wchar_t* key, const wchar_t* name) {
    std::vector<BYTE> out(64);
    DWORD size = static_cast<DWORD>(out.size());
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_BINARY, nullptr, out.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    out.resize(size);
    return out;
}

void make_key(const wchar_t* path) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

// How Windows splits a command line that it runs.
std::vector<std::wstring> split_command_line(const std::wstring& line) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
    std::vector<std::wstring> out(argv, argv + argc);
    LocalFree(argv);
    return out;
}

const std::string kProduct = "Mevrano Fetchwell Test " + std::to_string(GetCurrentProcessId());
const std::wstring kProductW(kProduct.begin(), kProduct.end());
const std::filesystem::path kProgram = L"C:\\Program Files\\Mevrano Fetchwell\\mvr-fetchwell.exe";

TEST(WindowsAutostart, EnableWritesTheQuotedPathAndItsApproval) {
    make_key(kRun);  // always present on Windows
    RegDeleteKeyW(HKEY_CURRENT_USER, kApproved);
    // Without the approval key: no failure, and nothing creates it.
    ASSERT_TRUE(set_autostart(kProduct, kProgram, true).ok());
    auto run = text_value(kRun, kProductW.c_str());
    EXPECT_EQ(run, L"\"C:\\Program Files\\Mevrano Fetchwell\\mvr-fetchwell.exe\"");
    // The folder's blank does not split the program path.
    EXPECT_EQ(split_command_line(run.value_or(L"")), std::vector<std::wstring>{kProgram.wstring()});
    EXPECT_TRUE(autostart_entry_exists(kProduct));
    HKEY k = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, kApproved, 0, KEY_READ, &k), ERROR_SUCCESS);

    make_key(kApproved);
    const std::filesystem::path moved = L"D:\\Altrove\\mvr-fetchwell.exe";
    ASSERT_TRUE(set_autostart(kProduct, moved, true).ok());
    EXPECT_EQ(text_value(kRun, kProductW.c_str()), L"\"D:\\Altrove\\mvr-fetchwell.exe\"");
    EXPECT_EQ(binary_value(kApproved, kProductW.c_str()), (std::vector<BYTE>{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Disabling removes the Run value only.
    ASSERT_TRUE(set_autostart(kProduct, moved, false).ok());
    EXPECT_EQ(text_value(kRun, kProductW.c_str()), std::nullopt);
    EXPECT_FALSE(autostart_entry_exists(kProduct));
    EXPECT_TRUE(binary_value(kApproved, kProductW.c_str()).has_value());

    // A second disable finds no value: a failure with the system's text.
    auto again = set_autostart(kProduct, moved, false);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), AppError::Kind::Io);
    EXPECT_NE(again.error().text().find("(os error 2)"), std::string::npos) << again.error().text();
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kApproved, kProductW.c_str());
}

TEST(WindowsAutostart, MissingRunKeyIsAFailure) {
    // Move the Run key away for the duration of the test.
    RegDeleteTreeW(HKEY_CURRENT_USER, kRun);
    auto failed = set_autostart(kProduct, kProgram, true);
    make_key(kRun);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Io);
    EXPECT_FALSE(failed.error().text().empty());
}

TEST(WindowsUrlScheme, RegistersTheSchemeClassForTheProgram) {
    const std::string scheme = "mvrtest" + std::to_string(GetCurrentProcessId());
    const std::wstring key = L"Software\\Classes\\" + std::wstring(scheme.begin(), scheme.end());
    // Rewriting replaces the values of an earlier program file.
    ASSERT_TRUE(register_url_scheme(scheme, "com.mevrano.fetchwell", "Mevrano Fetchwell", L"C:\\old\\a.exe").ok());
    ASSERT_TRUE(register_url_scheme(scheme, "com.mevrano.fetchwell", "Mevrano Fetchwell", kProgram).ok());
    EXPECT_EQ(text_value(key, nullptr), L"URL:com.mevrano.fetchwell protocol");
    EXPECT_EQ(text_value(key, L"URL Protocol"), L"");
    EXPECT_EQ(text_value(key + L"\\DefaultIcon", nullptr),
              L"C:\\Program Files\\Mevrano Fetchwell\\mvr-fetchwell.exe,0");
    auto command = text_value(key + L"\\shell\\open\\command", nullptr);
    EXPECT_EQ(command, L"\"C:\\Program Files\\Mevrano Fetchwell\\mvr-fetchwell.exe\" \"%1\"");
    // With a link put in for %1, the program gets the link as its one argument.
    std::wstring line = command.value_or(L"");
    line.replace(line.find(L"%1"), 2, L"mvr://open-folder/AB12C?tenant=lab 1");
    EXPECT_EQ(split_command_line(line),
              (std::vector<std::wstring>{kProgram.wstring(), L"mvr://open-folder/AB12C?tenant=lab 1"}));
    RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
}

}  // namespace
}  // namespace mvr::platform
