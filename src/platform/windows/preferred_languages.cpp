// The user's display languages as Windows names them ("it-IT", "fr-CA", ...).

#include "platform/preferred_languages.h"

#include <windows.h>

#include "platform/windows/wide_text.h"

namespace mvr::platform {

std::vector<std::string> preferred_display_languages() {
    ULONG count = 0, size = 0;
    if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) return {};
    std::wstring buffer(size, L'\0');
    if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &size)) return {};
    buffer.resize(size);

    // A list of texts each ended by NUL, the list ended by one more NUL.
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < buffer.size() && buffer[start] != L'\0') {
        std::size_t end = buffer.find(L'\0', start);
        if (end == std::wstring::npos) end = buffer.size();
        if (auto name = win::narrow_strict(std::wstring_view(buffer).substr(start, end - start)))
            names.push_back(*name);
        start = end + 1;
    }
    return names;
}

}  // namespace mvr::platform
