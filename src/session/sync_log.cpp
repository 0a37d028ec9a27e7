/*
 * Hands out one shared spdlog logger per target name, and rewrites outside text so its control
 * bytes show as escapes.
 */
#include "session/sync_log.h"

#include <cstdio>
#include <mutex>

namespace mvr::synclog {

spdlog::logger& logger(const char* target) {
    // Lookup and registration run under one lock, so two threads asking for a new target cannot
    // both clone it and register the same name twice.
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    if (auto found = spdlog::get(target)) return *found;
    auto made = spdlog::default_logger()->clone(target);
    spdlog::register_logger(made);
    return *made;
}

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Byte 0x1b becomes the four characters \x1b, while bytes from 0x80 up pass
                // unchanged, so UTF-8 names stay readable.
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

}  // namespace mvr::synclog
