/*
 * Keeps the main window's position and size as a one-line JSON object of four integers, and fits a
 * restored place onto a screen. Parsing accepts only an object whose x, y, width and height are
 * integers within fixed bounds, so a damaged or foreign file gives no place rather than a wrong
 * one. Reading goes through a bounded descriptor read: a missing file is silent, and any other
 * refusal is logged before giving no place. Writing replaces the file whole from the same text
 * that parsing reads back.
 */
#include "shell/window_place.h"

#include "base/log.h"
#include "base/log_escape.h"
#include "base/posix_io.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace mvr::shell {
namespace fs = std::filesystem;

namespace {
// Beyond any screen: a file that says more was not written by this program.
constexpr int kFarthest = 100000;
// The file is some 50 bytes; a longer one is not the program's.
constexpr std::size_t kMaxPlaceBytes = 4096;

std::optional<int> member(const nlohmann::json& o, const char* key, int low, int high) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    // The range is checked on the 64-bit value before narrowing, so a value such as 99999999999 is
    // refused instead of wrapping into a plausible int.
    const auto v = it->get<long long>();
    if (v < low || v > high) return std::nullopt;
    return static_cast<int>(v);
}
}  // namespace

std::optional<WindowPlace> parse_window_place(const std::string& text) {
    // With exceptions off, bad text yields a discarded value, which is not an object, so nothing
    // throws. Extra keys and any key order are accepted.
    nlohmann::json o = nlohmann::json::parse(text, nullptr, false);
    if (!o.is_object()) return std::nullopt;
    auto x = member(o, "x", -kFarthest, kFarthest);
    auto y = member(o, "y", -kFarthest, kFarthest);
    // A zero or negative size is refused, since a place must have area.
    auto w = member(o, "width", 1, kFarthest);
    auto h = member(o, "height", 1, kFarthest);
    if (!x || !y || !w || !h) return std::nullopt;
    return WindowPlace{*x, *y, *w, *h};
}

std::string window_place_text(const WindowPlace& place) {
    nlohmann::ordered_json o = {{"x", place.x}, {"y", place.y}, {"width", place.width}, {"height", place.height}};
    return o.dump();
}

std::optional<WindowPlace> read_window_place(const fs::path& file) {
    std::string text;
    const int err = posix::read_small_file(file, kMaxPlaceBytes, text);
    // No file is the normal first-run case and is not logged.
    if (err == ENOENT) return std::nullopt;
    if (err != 0) {
        const char* why = err == ELOOP    ? "è un collegamento"
                          : err == EINVAL ? "non è un file regolare"
                          : err == EFBIG  ? "è più lungo di 4096 byte"
                                          : nullptr;
        // Names and system texts are escaped before they reach the log.
        logs::get(logs::kLib)
            ->warn("posizione della finestra ignorata ({}): {}", log_escape(file.string()),
                   why ? why : log_escape(std::generic_category().message(err)));
        return std::nullopt;
    }
    return parse_window_place(text);
}

bool write_window_place(const fs::path& file, const WindowPlace& place) {
    return posix::replace_file(file, window_place_text(place) + "\n", posix::FileMode::less_umask(0666)) == 0;
}

WindowPlace fit_window_place(const WindowPlace& place, const WindowPlace& area) {
    WindowPlace fitted = place;
    // The upper bound is at least 1, so std::clamp keeps lo <= hi even for an empty area.
    fitted.width = std::clamp(place.width, 1, std::max(area.width, 1));
    fitted.height = std::clamp(place.height, 1, std::max(area.height, 1));
    // The size is fitted first because the room left for x and y depends on it. For area
    // {0,30,1280,770} and place {900,500,800,600}, x is clamped to [0,480] giving 480, and y to
    // [30,200] giving 200.
    fitted.x = std::clamp(place.x, area.x, area.x + std::max(area.width - fitted.width, 0));
    fitted.y = std::clamp(place.y, area.y, area.y + std::max(area.height - fitted.height, 0));
    return fitted;
}

}  // namespace mvr::shell
