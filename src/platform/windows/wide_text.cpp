/*
 * Converts text between the program's UTF-8 and the UTF-16 of Windows calls, and turns Windows
 * error codes into readable messages. Each public conversion wraps one of two helpers that first
 * measure the result and then convert into a buffer of exactly that size. The lenient forms give
 * an empty string on failure. The strict forms pass the invalid-character flag and return nothing
 * instead.
 */
#include "platform/windows/wide_text.h"

#include <windows.h>

namespace mvr::platform::win {
namespace {

std::optional<std::wstring> to_wide(std::string_view text, DWORD flags) {
    if (text.empty()) return std::wstring();
    // A first call with no buffer only measures; a non-empty text that measures zero or less means
    // failure, for example invalid input under MB_ERR_INVALID_CHARS.
    int n = MultiByteToWideChar(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::optional<std::string> to_utf8(std::wstring_view text, DWORD flags) {
    if (text.empty()) return std::string();
    int n =
        WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

std::wstring widen(std::string_view text) { return to_wide(text, 0).value_or(std::wstring()); }

std::optional<std::wstring> widen_strict(std::string_view text) { return to_wide(text, MB_ERR_INVALID_CHARS); }

std::string narrow(std::wstring_view text) { return to_utf8(text, 0).value_or(std::string()); }

std::optional<std::string> narrow_strict(std::wstring_view text) { return to_utf8(text, WC_ERR_INVALID_CHARS); }

std::string error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // FormatMessageW allocated the buffer itself and returned its length in n; LocalFree releases
    // it once the text is copied.
    std::wstring message(buffer ? buffer : L"", buffer ? n : 0);
    if (buffer) LocalFree(buffer);
    // System messages end with a line break, which is trimmed so the " (os error N)" suffix
    // follows the sentence directly.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.pop_back();
    // Without a message, code 5 gives "Windows error code 5"; with one, it gives "<message> (os
    // error 5)".
    if (message.empty()) return "Windows error code " + std::to_string(code);
    return narrow(message) + " (os error " + std::to_string(code) + ")";
}

}  // namespace mvr::platform::win
