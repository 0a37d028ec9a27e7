#pragma once
// The five languages of the native texts and the choice among them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mvr {

// The columns of the catalogue of native texts (language/native_texts.h), in this order.
enum class UiLang : std::uint8_t { It = 0, En = 1, Es = 2, Fr = 3, De = 4 };

inline constexpr std::size_t kUiLangCount = 5;

// Each language's two-letter code, in the order of `UiLang`; the page lists the same codes.
inline constexpr std::string_view kUiLangCodes[kUiLangCount] = {"it", "en", "es", "fr", "de"};

// The language of a locale text ("it-IT", "de_CH", ...); English for anything else.
UiLang lang_from_text(std::string_view locale);

// The `locale` setting when it is set (even when empty), the user's first preferred
// display language otherwise.
UiLang lang_from_locale(const std::optional<std::string>& locale);

}  // namespace mvr
