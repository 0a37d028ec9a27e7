/*
 * Converts between a Uuid's 16 bytes and its text. Uuid::parse picks one of four accepted
 * spellings by length alone, strips any braces or `urn:uuid:` prefix, and hands the rest to
 * read_hyphenated. read_hyphenated checks that hyphens sit at 8, 13, 18 and 23 and gathers the
 * other 32 characters for read_digits. Each helper takes the offset of its slice, which is added
 * to positions in failure texts. to_string writes the hyphenated lower-case form back.
 */
#include "api/uuid.h"

#include "base/text_decode.h"

namespace mvr {

namespace {
// Printable ASCII stays as it is; any other byte becomes `\x` and two lower-case hex digits (a
// tab, 0x09, shows as `\x09`), so a failure text stays on one printable line.
std::string shown(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) return std::string(1, c);
    static const char* hex = "0123456789abcdef";
    return std::string("\\x") + hex[u >> 4] + hex[u & 0xF];
}

// Lets each check set `why` and return false in one statement; `why` may be null, and then only
// the false result tells of the failure.
bool fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// `digits` holds 32 hex digits (checked), written into `out`.
bool read_digits(std::string_view digits, std::array<uint8_t, 16>& out, size_t offset, std::string* why) {
    // Reads exactly 32 characters, so callers pass at least that many. Each pair fills one byte
    // with the first digit as its high nibble: "a5" gives 0xa5.
    for (size_t i = 0; i < 32; ++i) {
        int v = hex_value(digits[i]);
        if (v < 0)
            return fail(why, "invalid character: expected [0-9a-fA-F], found `" + shown(digits[i]) + "` at " +
                                 std::to_string(offset + i + 1));
        // An even index assigns the byte rather than or-ing into it, so nothing already in `out`
        // carries over.
        if (i % 2 == 0)
            out[i / 2] = static_cast<uint8_t>(v << 4);
        else
            out[i / 2] |= static_cast<uint8_t>(v);
    }
    return true;
}

bool read_hyphenated(std::string_view t, std::array<uint8_t, 16>& out, size_t offset, std::string* why) {
    static constexpr size_t kHyphens[] = {8, 13, 18, 23};
    std::array<char, 32> digits{};
    size_t n = 0;
    for (size_t i = 0; i < 36; ++i) {
        bool hyphen_place = i == kHyphens[0] || i == kHyphens[1] || i == kHyphens[2] || i == kHyphens[3];
        if (hyphen_place) {
            if (t[i] != '-')
                return fail(why, "invalid group: expected `-` at " + std::to_string(offset + i + 1) + ", found `" +
                                     shown(t[i]) + "`");
            continue;
        }
        // A hyphen in a digit place means a group has the wrong length: seven digits and then `-`
        // put the hyphen at index 7.
        if (t[i] == '-') return fail(why, "invalid group length: unexpected `-` at " + std::to_string(offset + i + 1));
        digits[n++] = t[i];
    }
    // `n` is 32 here: 36 characters less the four hyphens.
    return read_digits(std::string_view(digits.data(), n), out, offset, why);
}
}  // namespace

// The length chooses the form: 32 bare digits, 36 hyphenated, 38 in braces, 45 after the
// 9-character prefix. The inner 36 characters start at offset 1 in braces and at offset 9 after
// the prefix.
std::optional<Uuid> Uuid::parse(std::string_view t, std::string* why) {
    std::array<uint8_t, 16> b{};
    bool ok = false;
    switch (t.size()) {
        case 32: ok = read_digits(t, b, 0, why); break;
        case 36: ok = read_hyphenated(t, b, 0, why); break;
        case 38:
            if (t.front() != '{' || t.back() != '}')
                ok = fail(why, "invalid character: expected `{` and `}` around the hyphenated form");
            else
                ok = read_hyphenated(t.substr(1, 36), b, 1, why);
            break;
        case 45:
            // The prefix is compared byte for byte, so it must be in lower case.
            if (t.substr(0, 9) != "urn:uuid:")
                ok = fail(why, "invalid character: expected the prefix `urn:uuid:`");
            else
                ok = read_hyphenated(t.substr(9), b, 9, why);
            break;
        default:
            ok = fail(why, "invalid length: expected 32, 36, 38 or 45 characters, found " + std::to_string(t.size()));
    }
    if (!ok) return std::nullopt;
    return Uuid(b);
}

// A hyphen goes before bytes 4, 6, 8 and 10, which gives groups of 8-4-4-4-12 digits, 36
// characters in all.
std::string Uuid::to_string() const {
    static const char* hex = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[bytes_[i] >> 4];
        s += hex[bytes_[i] & 0xF];
    }
    return s;
}

}  // namespace mvr
