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

}  // namespace
