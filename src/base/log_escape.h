#pragma once
// The one escaping of outside texts for the log, used by every component. Header-only, on
// the one UTF-8 decoder, so that any library can include it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace mvr {

// The most bytes one outside text takes in a log line. The longest text a record carries
// for real is a local path, and a path takes at most 4096 bytes (PATH_MAX); the backend's
// texts are cut to 200 characters before. So real texts stay whole, and one line with a few
// outside texts stays some kilobytes long whatever the backend sends.
inline constexpr std::size_t kLogTextMax = 4096;

// A text from outside (server text, file name, link part) made safe for one log line:
// control characters (C0, DEL, C1, line and paragraph separators) become escapes such as
// \n, \t or \u{1b}, and bytes that are not UTF-8 become \xNN. Other characters, the
// backslash of a Windows-style path among them, stay as they are: no outside text can
// break or start a line. What would pass `max` bytes is cut at a whole character or
// escape and marked with "…".
inline std::string log_escape(std::string_view s, std::size_t max = kLogTextMax) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() < max ? s.size() : max + 3);
    auto code_escape = [&](uint32_t cp) {
        out += "\\u{";
        char buf[8];
        int n = 0;
        do {
            buf[n++] = hex[cp & 0xf];
            cp >>= 4;
        } while (cp);
        while (n) out += buf[--n];
        out += '}';
    };
    size_t i = 0;
    size_t before = 0;
    const auto fits = [&] {
        if (out.size() <= max) return true;
        out.resize(before);
        out += "\u2026";
        return false;
    };
    while (i < s.size()) {
        if (!fits()) return out;
        before = out.size();
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (c < 0x20 || c == 0x7f)
                        code_escape(c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const utf8::Sequence seq = utf8::decode(s, i);
        if (!seq.length) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
            ++i;
            continue;
        }
        const uint32_t cp = seq.code_point;
        const size_t len = seq.length;
        if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029)
            code_escape(cp);
        else
            out.append(s.substr(i, len));
        i += len;
    }
    fits();
    return out;
}

}  // namespace mvr
