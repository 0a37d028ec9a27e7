/*
 * Checks UTF-8 on raw bytes: sequence_length measures the one well-formed sequence at a pointer,
 * and is_valid steps through a string by those lengths.
 */
#include "base/utf8.h"

namespace mvr {

namespace utf8 {
// Gives the sequence's length, or 0 when it is ill-formed, storing in *valid_prefix (when given)
// the bytes of its maximal ill-formed subpart: 0 for no input, 1 for a bad lead, otherwise the
// index of the first missing or out-of-range byte, so E2 82 at the end gives 2.
size_t sequence_length(const unsigned char* p, size_t avail, size_t* valid_prefix) {
    auto fail = [&](size_t n) -> size_t {
        if (valid_prefix) *valid_prefix = n;
        return 0;
    };
    if (avail == 0) return fail(0);
    unsigned char b0 = p[0];
    if (b0 < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return fail(1);
    }
    for (size_t i = 1; i < len; ++i) {
        if (i >= avail) return fail(i);
        unsigned char b = p[i];
        // Only the second byte has a narrowed range; later continuation bytes take anything from
        // 0x80 to 0xBF.
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) return fail(i);
    }
    return len;
}

bool is_valid(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0;
    while (i < s.size()) {
        size_t len = sequence_length(p + i, s.size() - i);
        if (!len) return false;
        i += len;
    }
    return true;
}

}  // namespace utf8

}  // namespace mvr
