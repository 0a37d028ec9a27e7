#pragma once
// The window icon: the application mark at 32 x 32 pixels, raw RGBA (red, green, blue,
// alpha; rows top to bottom, no header), decoded from the first image of icon.ico when the
// program is built. The tray icon shows the same pixels.

#include <cstddef>
#include <cstdint>

namespace mvr::icons {

inline constexpr std::uint32_t kWindowIconWidth = 32;
inline constexpr std::uint32_t kWindowIconHeight = 32;
inline constexpr std::size_t kWindowIconBytes = std::size_t{kWindowIconWidth} * kWindowIconHeight * 4;

extern const unsigned char kWindowIconRgba[kWindowIconBytes];

}  // namespace mvr::icons
