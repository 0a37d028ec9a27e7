/*
 * Checks the header's UTF-8 rules: which byte strings are well-formed, where the per-subpart and
 * per-byte replacements part ways, and that decode builds code points at an offset. Each case
 * carries its reason as the failure message.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, WellFormedMeansNoOverlongFormsNoSurrogatesNothingAboveTheLastCodePoint) {
    struct Case {
        std::string bytes;
        bool valid;
        const char* why;
    };
    // The NUL case is built with an explicit length, since a plain literal would end the string at
    // the NUL.
    const Case cases[] = {
        {"", true, "nothing to check"},
        {"plain ASCII", true, "one byte each"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "two, three and four bytes"},
        {"\xED\x9F\xBF", true, "U+D7FF, just below the surrogates"},
        {"\xF4\x8F\xBF\xBF", true, "U+10FFFF, the last code point"},
        {std::string("a\0b", 3), true, "a NUL is a character"},
        {"\xC0\xAF", false, "overlong two-byte slash"},
        {"\xC1\xBF", false, "overlong two-byte form"},
        {"\xE0\x9F\xBF", false, "overlong three-byte form"},
        {"\xF0\x8F\xBF\xBF", false, "overlong four-byte form"},
        {"\xED\xA0\x80", false, "U+D800, a surrogate"},
        {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
        {"\xF5\x80\x80\x80", false, "no such lead byte"},
        {"\x80", false, "a continuation byte alone"},
        {"ok\xC3", false, "cut after the lead byte"},
        {"\xE2\x82", false, "cut inside a three-byte sequence"},
        {"\xE2\x28\xA1", false, "a lead byte followed by ASCII"},
    };
    for (const auto& c : cases) EXPECT_EQ(mvr::utf8::is_valid(c.bytes), c.valid) << c.why;
}

// The two replacement rules part ways on a broken sequence: one U+FFFD for the maximal
// ill-formed subpart, or one for each byte of it.
TEST(Utf8, ReplacesPerSubpartOrPerByte) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes, per_subpart, per_byte;
        const char* why;
    };
    // Traced for "a\xE2\x82z": decode reports an ill-formed part of 2 (the lead and the one
    // continuation that fits it), so the subpart rule skips both under one U+FFFD. The byte rule
    // skips 1, then finds 0x82 alone and adds a second. A lead that fits no continuation, such as
    // 0xC0, gives the same result under both rules.
    const Case cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9", "well-formed stays"},
        {"a\xE2\x82z", "a" + R + "z", "a" + R + R + "z", "a three-byte sequence cut short"},
        {"\xF0\x9F\x98", R, R + R + R, "a four-byte sequence cut at the end"},
        {"\xC0\xAF", R + R, R + R, "an overlong lead fits no continuation"},
        {"\xED\xA0\x80", R + R + R, R + R + R, "a surrogate's second byte is out of range"},
        {"\x80\xBF", R + R, R + R, "lone continuation bytes"},
    };
    // After the table, the bounded call stops at three characters: the three-byte sequence, one
    // U+FFFD for the two cut bytes, then "x"; "yz" is dropped.
    for (const auto& c : cases) {
        EXPECT_EQ(mvr::utf8::replace_invalid_subparts(c.bytes), c.per_subpart) << c.why;
        EXPECT_EQ(mvr::utf8::replace_invalid_bytes(c.bytes), c.per_byte) << c.why;
    }
    // The bound counts characters, a replacement as one.
    EXPECT_EQ(mvr::utf8::replace_invalid_subparts("\xE2\x82\xAC\xE2\x82xyz", 3), "\xE2\x82\xAC" + R + "x");
}

// Decoding from offset 1 skips the leading "x"; the four bytes after it give one code point.
TEST(Utf8, DecodesCodePoints) {
    EXPECT_EQ(mvr::utf8::decode("\xC2\x85", 0).code_point, 0x85u);
    EXPECT_EQ(mvr::utf8::decode("\xE2\x80\xA8", 0).code_point, 0x2028u);
    EXPECT_EQ(mvr::utf8::decode("x\xF0\x9F\x98\x80", 1).code_point, 0x1F600u);
    EXPECT_EQ(mvr::utf8::decode("x\xF0\x9F\x98\x80", 1).length, 4u);
}

}  // namespace
