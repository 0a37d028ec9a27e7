#pragma once
// The program's one UTF-8 decoder and encoder, and what is built on them: the validity check
// (the JSON reader and writers, the settings file, the store, the commands, the credential
// texts), the two rules that replace invalid input, and, in base/log_escape.h, the log's
// escaping.
// Well-formed means no overlong forms, no surrogates, nothing above U+10FFFF. Header-only
// and free of dependencies, so that every layer and the Windows build may use it.
#include <cstddef>
#include <string>
#include <string_view>

namespace mvr::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Sequence {
    std::size_t length = 0;  // bytes of the well-formed sequence; 0 when ill-formed
    char32_t code_point = 0;
    // When ill-formed: the bytes of the maximal ill-formed subpart (the lead byte and the
    // continuation bytes that still fit it), at least 1.
    std::size_t ill_formed = 0;
};

// The sequence that begins at byte `at` of `s` (`at` < the size of `s`).
constexpr Sequence decode(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {1, b0, 0};
    std::size_t len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0Fu;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07u;
        if (b0 == 0xF0) lo = 0x90;  // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {0, 0, 1};
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (at + k >= s.size()) return {0, 0, k};
        const unsigned char b = byte(k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0, 0, k};
        cp = (cp << 6) | (b & 0x3Fu);
    }
    return {len, cp, 0};
}

// Appends the encoding of the code point `cp` (at most U+10FFFF, no surrogate).
inline void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Whether all of `s` is well-formed UTF-8.
constexpr bool is_valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const Sequence seq = decode(s, i);
        if (!seq.length) return false;
        i += seq.length;
    }
    return true;
}

// The two rules that make any bytes valid UTF-8; each caller says which it follows. Both
// copy the well-formed sequences and put one U+FFFD for each ill-formed run they skip.
enum class Skip { Subpart, Byte };

// The rule `skip`, keeping at most `max_chars` characters, a replacement counting as one.
inline std::string replace_invalid(std::string_view bytes, Skip skip, std::size_t max_chars) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t chars = 0;
    for (std::size_t i = 0; i < bytes.size() && chars < max_chars; ++chars) {
        const Sequence seq = decode(bytes, i);
        if (seq.length) {
            out.append(bytes.substr(i, seq.length));
            i += seq.length;
        } else {
            out += kReplacement;
            i += skip == Skip::Subpart ? seq.ill_formed : 1;
        }
    }
    return out;
}

// Per subpart (the Unicode standard's practice): each maximal ill-formed subpart becomes one
// U+FFFD. At most `max_chars` characters are kept.
inline std::string replace_invalid_subparts(std::string_view bytes, std::size_t max_chars = std::string_view::npos) {
    return replace_invalid(bytes, Skip::Subpart, max_chars);
}

// Per byte: each byte that does not begin a well-formed sequence becomes one U+FFFD.
inline std::string replace_invalid_bytes(std::string_view bytes) {
    return replace_invalid(bytes, Skip::Byte, std::string_view::npos);
}

}  // namespace mvr::utf8
