#include "shell/window_place.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <system_error>

namespace mvr::shell {
namespace fs = std::filesystem;

namespace {
// Beyond any screen: a file that says more was not written by this program.
constexpr int kFarthest = 100000;

std::optional<int> member(const nlohmann::json& o, const char* key, int low, int high) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    const auto v = it->get<long long>();
    if (v < low || v > high) return std::nullopt;
    return static_cast<int>(v);
}
}  // namespace

std::optional<WindowPlace> parse_window_place(const std::string& text) {
    nlohmann::json o = nlohmann::json::parse(text, nullptr, false);
    if (!o.is_object()) return std::nullopt;
    auto x = member(o, "x", -kFarthest, kFarthest);
    auto y = member(o, "y", -kFarthest, kFarthest);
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
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return parse_window_place(text.str());
}

bool write_window_place(const fs::path& file, const WindowPlace& place) {
    fs::path temp = file;
    temp += ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << window_place_text(place) << '\n';
        out.flush();
        if (!out) return false;
    }
    std::error_code ec;
    fs::rename(temp, file, ec);
    if (ec) fs::remove(temp, ec);
    return !ec;
}

}  // namespace mvr::shell
