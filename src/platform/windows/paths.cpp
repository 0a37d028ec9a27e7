/*
 * Reads the profile folder from USERPROFILE: a first call gets the size needed, NUL included, and
 * an unset or empty variable gives no path.
 */
#include "platform/paths.h"

#include <windows.h>

#include <string>

namespace mvr::platform {

std::optional<std::filesystem::path> home_dir() {
    DWORD n = GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
    if (n <= 1) return std::nullopt;
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(L"USERPROFILE", value.data(), n);
    if (n == 0) return std::nullopt;
    value.resize(n);
    return std::filesystem::path(value);
}

}  // namespace mvr::platform
