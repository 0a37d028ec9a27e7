#include "platform/program.h"

#include <windows.h>

#include <string>

namespace mvr::platform {

std::optional<std::filesystem::path> program_path() {
    // Paths can be longer than MAX_PATH; grow until the name fits.
    std::wstring buffer(MAX_PATH, L'\0');
    while (buffer.size() <= 32768) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
    return std::nullopt;
}

// The Windows installer replaces the program in place; no version runs from elsewhere.
void adopt_installed_program_path() {}

}  // namespace mvr::platform
