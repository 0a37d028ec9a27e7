#pragma once
// Byte-level decoding of outside texts shared by the records, the JSON reader, the shell, the
// platform layer and the page server: hexadecimal digits and percent escapes, and the one
// percent encoder of the URLs the program writes. Header-only and free of dependencies so
// that any library can include it.

#include <cstddef>
#include <string>
#include <string_view>

namespace mvr {

// The value of a hexadecimal digit (either case), or -1 for anything else (EOF included).
constexpr int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each "%XY" with two hex digits (either case) becomes the byte XY; anything else, a lone
// or short "%" included, is kept as it stands. The result may be any bytes.
inline std::string percent_decode_bytes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            const int h = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
            const int l = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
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

// How `percent_encode` writes a space that its set escapes: "%20", or "+" as in a form's value.
enum class EncodedSpace : bool { Percent, Plus };

// `s` with each byte that `escaped` holds for written "%XY", in upper-case digits; every other
// byte stays. The set is the caller's: a URL's part, a path segment, a form's value.
template <typename EscapedSet>
std::string percent_encode(std::string_view s, EscapedSet escaped, EncodedSpace space = EncodedSpace::Percent) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (!escaped(c)) {
            out += ch;
        } else if (c == ' ' && space == EncodedSpace::Plus) {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

// A letter or digit of ASCII.
constexpr bool is_ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace mvr
