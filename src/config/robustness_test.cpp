// "config.json" is a file anyone can edit and the settings record also comes from the page:
// no text or value may crash the reading, and what reads must read the same both ways.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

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

using J = nlohmann::ordered_json;

// What a parsed value reads as when it is written out and its text is read: the value, or
// the reason without its position.
JsonResult<Config> read_as_written(const J& value) {
    auto read = config_from_json(value.dump(-1, ' ', false, J::error_handler_t::replace));
    if (read.ok()) return read;
    static const std::regex kPosition(" at line [0-9]+ column [0-9]+$");
    return JsonResult<Config>::Failure{std::regex_replace(read.error(), kPosition, "")};
}

void expect_reads_as_written(const J& value, const std::string& shown) {
    auto direct = config_from_value(value);
    auto written = read_as_written(value);
    ASSERT_EQ(direct.ok(), written.ok()) << shown << ": " << (direct.ok() ? written.error() : direct.error());
    if (direct.ok())
        ASSERT_EQ(direct.value(), written.value()) << shown;
    else
        ASSERT_EQ(direct.error(), written.error()) << shown;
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

// A value from the page is read as it stands: it must give what its written text gives,
// the same settings or the same reason, for any value the page's parser can make.
TEST(ConfigRobustness, ParsedValuesReadAsTheirTextWould) {
    test::Campaign c;
    c.seed = 0xC0F2;
    c.seeds = {
        R"({"root_dir":"/r","poll_interval_min":5,"download_kinds":["stl",{"pdf":null}],"notifications":true,)"
        R"("sync_window_days":30,"autostart":false,"retention_months":12,"locale":"it","config_version":1})",
        R"(["/r",18446744073709551615,[{"image":null},"other"],false,4294967295,true,0,null,true,1])",
        R"({"root_dir":"/r\u00e8\n","extra":{"a":[1,2.5,"x"]},"locale":null,"root_dir":"/s"})",
    };
    c.tokens = test::json_tokens({"5.0", "-0.0", "-0", "1e3", "2.5e-7", "1E400", "18446744073709551616",
                                  "-9223372036854775809", "4294967296", "-1", "\"stl\"", "{\"pdf\":null}",
                                  "{\"pdf\":null,\"obj\":null}", "[]", "{}", "\"\\u0001\""});
    c.run([](const std::string& text) {
        auto value = J::parse(text, nullptr, false);
        if (value.is_discarded()) return;
        // Refused whole before it is read, where its text would only be skipped that deep.
        if (auto direct = config_from_value(value); !direct.ok() && direct.error() == "recursion limit exceeded")
            return;
        expect_reads_as_written(value, text);
    });
}

// Values built in code hold what no text parses to: non-finite numbers, bytes that are not
// UTF-8. They too read as they are written.
TEST(ConfigRobustness, BuiltValuesReadAsTheirTextWould) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const J cases[] = {
        {{"root_dir", "/r"}, {"locale", nan}},
        {{"root_dir", "/r"}, {"locale", -inf}},
        {{"root_dir", "/r"}, {"poll_interval_min", inf}},
        {{"root_dir", "/r"}, {"poll_interval_min", 5.0}},
        {{"root_dir", "/r"}, {"poll_interval_min", 1e20}},
        {{"root_dir", "/r"}, {"poll_interval_min", -0.0}},
        {{"root_dir", "/r"}, {"sync_window_days", std::numeric_limits<int64_t>::min()}},
        {{"root_dir", "/r"}, {"sync_window_days", std::numeric_limits<uint64_t>::max()}},
        {{"root_dir", "/r\xff\xe0\x80z\xf0\x90"}, {"locale", "d\xc3"}},
        {{"root_dir", "/r"}, {"locale", "\xc0\xaf"}},
        {{"root_dir", "/r"}, {"download_kinds", J::array({"st\xffl"})}},
        {{"root_dir", "/r"}, {"download_kinds", J::array({J{{"pdf", nullptr}, {"obj", nullptr}}})}},
        {{"root_dir", "/r"}, {"download_kinds", J::array({J::object()})}},
        J::array({"/r", 5, J::array({"pdf"}), true, 3, false, 0, nullptr, true, 1, "one too many"}),
        J::array({"/r", 5, J::array({"pdf"})}),
        J::array(),
        J::array({nan}),
    };
    for (const J& value : cases)
        expect_reads_as_written(value, value.dump(-1, ' ', false, J::error_handler_t::replace));
}
