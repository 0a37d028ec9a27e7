/*
 * Checks the JSON reader in two ways: directly, through json::read_text with a callback, and
 * through parse_me_response, whose undeclared extra key makes the reader skip any value. It covers
 * the depth limit, which only values read by descending count towards, and the grammar that
 * skipped values must still obey. It also covers escape and UTF-8 handling in strings and the
 * one-based line and column in errors.
 */
#include "base/json_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/backend_records.h"

using namespace mvr;
using ::testing::StartsWith;

namespace {
// Nested lists of lists, read by descending: each level counts towards the depth limit.
int read_nested(json::Reader& r) {
    // Returns one more than the deepest child list, so "[[]]" gives 2 and text with n opening
    // brackets gives n.
    int deepest = 0;
    r.read_list([&](json::Reader& rr) { deepest = std::max(deepest, read_nested(rr)); });
    return deepest + 1;
}

// Builds depth opening brackets followed by depth closing brackets; depth 3 gives [[[]]].
JsonResult<int> nested(int depth) {
    std::string text(static_cast<size_t>(depth), '[');
    text.append(static_cast<size_t>(depth), ']');
    return json::read_text<int>(text, read_nested);
}

std::string me_with_extra(const std::string& value) { return R"({"email":"a@b.it","extra":)" + value + "}"; }
}  // namespace

TEST(JsonReader, DepthLimitCountsRecordsAndListsReadInto) {
    // Exactly kMaxDepth nested lists read and report their depth; one level more is refused.
    auto at_limit = nested(json::kMaxDepth);
    ASSERT_TRUE(at_limit.ok()) << at_limit.error();
    EXPECT_EQ(*at_limit, json::kMaxDepth);
    auto deeper = nested(json::kMaxDepth + 1);
    ASSERT_FALSE(deeper.ok());
    EXPECT_THAT(deeper.error(), StartsWith("recursion limit exceeded"));
}

TEST(JsonReader, SkippedValuesOfAnyDepthNeitherCountNorCrash) {
    // This is far deeper than kMaxDepth, yet the value sits in the skipped extra key, so the
    // record must still read. The object case nests depth/8 levels of {"k": around a 0.
    const size_t depth = 2'000'000;
    std::string deep_arrays = std::string(depth, '[') + std::string(depth, ']');
    std::string deep_objects;
    for (size_t i = 0; i < depth / 8; ++i) deep_objects += "{\"k\":";
    deep_objects += "0";
    deep_objects.append(depth / 8, '}');
    for (const auto& v : {deep_arrays, deep_objects}) {
        auto r = parse_me_response(me_with_extra(v));
        ASSERT_TRUE(r.ok()) << r.error().substr(0, 200);
        EXPECT_EQ(r->email, "a@b.it");
    }
    // Cut short or unbalanced at depth: refused, not crashed.
    auto cut = parse_me_response(R"({"email":"a@b.it","extra":)" + std::string(depth, '['));
    ASSERT_FALSE(cut.ok());
    EXPECT_THAT(cut.error(), StartsWith("EOF while parsing a list"));
    // The innermost 1 is followed by } inside a list, so the reason names the comma or bracket it
    // expected.
    auto wrong_close = parse_me_response(me_with_extra(std::string(depth, '[') + "1}"));
    ASSERT_FALSE(wrong_close.ok());
    EXPECT_THAT(wrong_close.error(), StartsWith("expected `,` or `]`"));
}

TEST(JsonReader, SkippedValuesMustBeValidJson) {
    const char* bad[] = {
        "[1,]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{1:2}",
        "[1 2]",
        "tru",
        "nul",
        "01",
        "1.",
        "1e",
        "-",
        "+1",
        ".5",
        "'s'",
        "\"\\x\"",
        "\"\\u12g4\"",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"a\nb\"",
        "\"\x01\"",
        "\"\xC3\"",
        "\"\xC0\xAF\"",
        "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"",
        "NaN",
        "[",
        "{",
        "{\"a\"",
        "{\"a\":",
        "",
    };
    for (const char* v : bad) {
        auto r = parse_me_response(me_with_extra(v));
        EXPECT_FALSE(r.ok()) << v;
    }
    // Accepted when skipped: negative zero, signed exponents, an integer beyond 64 bits, a
    // surrogate-pair escape, an escaped NUL, a four-byte character and a repeated key inside an
    // object.
    const char* good[] = {
        "-0",
        "0.5e+10",
        "1E-2",
        "123456789012345678901234567890",
        "\"\\ud83d\\ude00\"",
        "\"\\u0000\"",
        "\"\xF0\x9F\x98\x80\"",
        "[[],{},[{}]]",
        "{\"a\":{\"a\":1},\"a\":[]}",
        " [ 1 , 2 ] ",
    };
    for (const char* v : good) {
        auto r = parse_me_response(me_with_extra(v));
        EXPECT_TRUE(r.ok()) << v << ": " << r.error();
    }
}

TEST(JsonReader, StringsResolveEscapesAndKeepUtf8) {
    auto r = parse_me_response(R"({"email":"a\"b\\c\/d\b\f\n\r\t\u00e8\ud83d\ude00 è"})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->email, "a\"b\\c/d\b\f\n\r\tè\xF0\x9F\x98\x80 è");
}

TEST(JsonReader, PositionsCountLinesAndColumnsFromOne) {
    auto r = parse_me_response("{\n  \"email\": \"a\",\n  \"nome\": 7\n}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid type: integer `7`, expected a string at line 3 column 11");
}
