#pragma once
// UTF-8 text of the program and the UTF-16 text of the Windows calls.

#include <optional>
#include <string>
#include <string_view>

namespace mvr::platform::win {

// Invalid UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view text);
// Nothing when the text is not valid UTF-8.
std::optional<std::wstring> widen_strict(std::string_view text);
// Lone surrogates become U+FFFD.
std::string narrow(std::wstring_view text);
// Nothing when the text holds a lone surrogate.
std::optional<std::string> narrow_strict(std::wstring_view text);

// The system's message for a Windows error code, without the final line break, followed by
// " (os error N)"; "Windows error code N" when the system has no message for it.
std::string error_text(unsigned long code);

}  // namespace mvr::platform::win
