// "config.json" is a file anyone can edit and the settings record also comes from the page:
// no text or value may crash the reading, and what reads must read the same both ways.
#include <gtest/gtest.h>

#include "config/config.h"
#include "support/mutate.h"

using namespace mvr;

namespace {

const std::vector<std::string> kTokens = test::json_tokens({
    "1e3",
    "4294967296",
    "18446744073709551616",
    "-1",
    "\"stl\"",
    "{\"pdf\":null}",
    "{\"pdf\":null,\"obj\":null}",
    "{}",
    "\xff",
    "\"config_version\":0",
    "\"root_dir\":\"/x\"",
});

void check(const std::string& text) {
    auto read = config_from_json(text);
    if (!read.ok()) {
        ASSERT_NE(read.error().find(" at line "), std::string::npos) << read.error();
        return;
    }
    const Config& c = read.value();
    for (const std::string& written : {config_to_json(c), config_file_text(c)}) {
        auto again = config_from_json(written);
        ASSERT_TRUE(again.ok()) << again.error();
        ASSERT_EQ(again.value(), c);
    }
    // The page hands the same record over as a parsed value: it must read the same, unless
    // the parser refuses what the reader skips (a number out of range) or it nests too deep.
    auto value = nlohmann::ordered_json::parse(text, nullptr, false);
    if (value.is_discarded()) return;
    auto from_value = config_from_value(value);
    if (!from_value.ok()) {
        ASSERT_EQ(from_value.error(), "recursion limit exceeded");
        return;
    }
    ASSERT_EQ(from_value.value(), c);
}

}  // namespace

TEST(ConfigRobustness, AnyFileTextReadsAsSettingsOrAReason) {
    test::Campaign c;
    c.seed = 0xC0F1;
    c.seeds = {
        R"({"root_dir":"/home/anna/Mevrano","poll_interval_min":5,"download_kinds":["stl","obj","pdf"],)"
        R"("notifications":true,"sync_window_days":30,"autostart":false,"retention_months":12,)"
        R"("locale":"it","tray_hint_shown":true,"config_version":1})",
        R"(["C:\\Users\\anna\\Mevrano",18446744073709551615,[{"image":null},"other"],false,4294967295,true,0,null])",
        "{\n  \"root_dir\": \"/r\u00e8\",\n  \"extra\": {\"a\": [1, 2.5, \"x\"]},\n  \"locale\": null\n}",
    };
    c.tokens = kTokens;
    c.run(check);
}

TEST(ConfigRobustness, ValuesFromThePageNestedTooDeepAreRefusedNotOverflowed) {
    // The page's message parser builds values of any depth; writing one out recurses per level.
    struct Case {
        size_t depth;  // of the whole value, the record itself included
        bool reads;
    };
    for (const Case& c : {Case{json::kMaxDepth, true}, Case{json::kMaxDepth + 1, false}, Case{100000, false}}) {
        std::string text =
            R"({"root_dir":"/r","extra":)" + std::string(c.depth - 1, '[') + std::string(c.depth - 1, ']') + "}";
        auto value = nlohmann::ordered_json::parse(text, nullptr, false);
        ASSERT_FALSE(value.is_discarded());
        auto read = config_from_value(value);
        auto plain = config_from_value(nlohmann::json::parse(text));
        ASSERT_EQ(read.ok(), c.reads) << c.depth;
        ASSERT_EQ(plain.ok(), c.reads) << c.depth;
        if (c.reads) {
            EXPECT_EQ(read->root_dir, "/r");
        } else {
            EXPECT_EQ(read.error(), "recursion limit exceeded");
        }
    }
}
