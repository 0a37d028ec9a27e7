#pragma once
// Byte-level decoding of outside texts shared by the shell, the platform layer and the page
// server. Header-only and free of dependencies so that any library can include it.

#include <string>
#include <string_view>

namespace mvr {

// Each "%XY" with two hex digits (either case) becomes the byte XY; anything else, a lone
// or short "%" included, is kept as it stands. The result may be any bytes.
inline std::string percent_decode_bytes(std::string_view s) {
    auto hexval = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            int h = i + 1 < s.size() ? hexval(s[i + 1]) : -1;
            int l = i + 2 < s.size() ? hexval(s[i + 2]) : -1;
            if (h >= 0 && l >= 0) {
                out += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Invalid UTF-8 becomes U+FFFD, one for each byte that does not start a valid sequence
// (overlong forms, surrogates and values past U+10FFFF are invalid).
inline std::string lossy_utf8_per_byte(std::string_view data) {
    std::string text;
    size_t i = 0;
    while (i < data.size()) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        size_t len = c < 0x80                   ? 1
                     : (c >= 0xc2 && c <= 0xdf) ? 2
                     : (c >= 0xe0 && c <= 0xef) ? 3
                     : (c >= 0xf0 && c <= 0xf4) ? 4
                                                : 0;
        bool ok = len > 0 && i + len <= data.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(data[i + k]) & 0xc0) == 0x80;
        if (ok && len == 3) {
            unsigned char c1 = static_cast<unsigned char>(data[i + 1]);
            ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
        }
        if (ok && len == 4) {
            unsigned char c1 = static_cast<unsigned char>(data[i + 1]);
            ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
        }
        if (!ok) {
            text += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        text.append(data.substr(i, len));
        i += len;
    }
    return text;
}

}  // namespace mvr
