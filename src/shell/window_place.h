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

// The place kept in `file`, none when there is none or it does not read. Only a regular file
// of a few KiB is read, never through a link and without waiting; anything else at the name
// is ignored with a log line.
std::optional<WindowPlace> read_window_place(const std::filesystem::path& file);
// Writes the place whole or not at all (a file beside it, renamed over it, never following
// what lies at the name); false on failure.
bool write_window_place(const std::filesystem::path& file, const WindowPlace& place);

// The place fitted into `area` (a monitor's work area, as a place): no larger than the area,
// and moved so that the whole of it lies inside.
WindowPlace fit_window_place(const WindowPlace& place, const WindowPlace& area);

}  // namespace mvr::shell
