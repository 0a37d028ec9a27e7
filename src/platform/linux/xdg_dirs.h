#pragma once
// Freedesktop base folders, read from the environment at each call (not cached), so that a
// changed environment takes effect at once.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace mvr::platform::xdg {

inline std::optional<std::filesystem::path> base(const char* var, const char* home_relative) {
    if (const char* v = std::getenv(var); v && *v == '/') return std::filesystem::path(v);
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / home_relative;
    return std::nullopt;
}
inline std::optional<std::filesystem::path> config_home() { return base("XDG_CONFIG_HOME", ".config"); }
inline std::optional<std::filesystem::path> data_home() { return base("XDG_DATA_HOME", ".local/share"); }

// A value of a desktop entry's Exec key that names one file: quoted, with the characters the
// Exec rules reserve escaped, then escaped again as a desktop entry string.
inline std::string exec_quote(const std::string& path) {
    std::string q = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
        if (c == '%') q += '%';
        q += c;
    }
    q += '"';
    std::string out;
    for (char c : q) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

}  // namespace mvr::platform::xdg
