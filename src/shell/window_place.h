#pragma once
// Where the user left the main window and how big, kept over a hide and a restart in a small
// file of the data folder. It knows no toolkit: the shell reads the window's place and puts it back.

#include <filesystem>
#include <optional>
#include <string>

namespace mvr::shell {

inline constexpr const char* kWindowPlaceFile = "window.json";

struct WindowPlace {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const WindowPlace&) const = default;
};

// The place in a file's text; none when the text is not one, or holds a size or position no
// screen has.
std::optional<WindowPlace> parse_window_place(const std::string& text);
std::string window_place_text(const WindowPlace& place);

// The place kept in `file`, none when there is none or it does not read.
std::optional<WindowPlace> read_window_place(const std::filesystem::path& file);
// Writes the place whole or not at all (a file beside it, renamed over it); false on failure.
bool write_window_place(const std::filesystem::path& file, const WindowPlace& place);

}  // namespace mvr::shell
