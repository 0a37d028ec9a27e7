/*
 * Checks that percent_encode escapes exactly the bytes its set holds, with upper-case hex digits,
 * under both space styles. It includes the ASCII bytes just outside the digit and letter ranges,
 * where a range check could be off by one. Then all 256 bytes are round-tripped through
 * percent_decode_bytes.
 */
#include "base/text_decode.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace mvr {
namespace {

TEST(PercentEncode, EscapesExactlyItsSetInUpperCaseDigits) {
    using Set = std::function<bool(unsigned char)>;
    const Set none = [](unsigned char) { return false; };
    const Set all = [](unsigned char) { return true; };
    const Set not_alnum = [](unsigned char c) { return !is_ascii_alnum(c); };
    struct Case {
        std::string in;
        Set set;
        EncodedSpace space;
        std::string out;
    } cases[] = {
        {"", all, EncodedSpace::Percent, ""},
        {"a b/~%", none, EncodedSpace::Plus, "a b/~%"},  // a space the set keeps stays one
        {"a b", all, EncodedSpace::Percent, "%61%20%62"},
        {"a b", all, EncodedSpace::Plus, "%61+%62"},
        {"a b+", not_alnum, EncodedSpace::Plus, "a+b%2B"},
        // The neighbours of the digits and letters in ASCII.
        {"/09:@AZ[`az{", not_alnum, EncodedSpace::Percent, "%2F09%3A%40AZ%5B%60az%7B"},
        {std::string("\0\x1f\x7f\x80\xff", 5), not_alnum, EncodedSpace::Percent, "%00%1F%7F%80%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in, c.set, c.space), c.out) << c.out;

    // Every byte comes back whole through the decoder.
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    // With every byte escaped, '%' itself becomes "%25", so decoding gives back exactly the
    // original bytes.
    EXPECT_EQ(percent_decode_bytes(percent_encode(bytes, all)), bytes);
    // '%' is not alphanumeric, so it is escaped here too; no literal '%' is left in the output to
    // be read as an escape.
    EXPECT_EQ(percent_decode_bytes(percent_encode(bytes, not_alnum)), bytes);
}

}  // namespace
}  // namespace mvr
