// Links come from any program that opens an "mvr:" address, the hand-over text from any
// process of the user, command arguments from the page: none of them may crash the shell.
#include <gtest/gtest.h>

#include "platform/single_instance.h"
#include "shell/call_args.h"
#include "shell/deep_link.h"
#include "shell/page_message.h"
#include "support/mutate.h"

namespace mvr::shell {
namespace {

using json = nlohmann::ordered_json;

// Pieces of URL syntax, out-of-range ports, whitespace, control bytes and raw non-ASCII bytes that
// the campaign splices into its seeds. Mutations then reach delimiter, percent-decoding and UTF-8
// handling.
const std::vector<std::string> kUrlTokens = {
    "mvr:",
    "//",
    "/",
    "?",
    "#",
    "&",
    "=",
    "+",
    "%",
    "%2",
    "%2e",
    "%2E%2e",
    "..",
    ".",
    "@",
    ":",
    "[",
    "]",
    "[::1]",
    ":65536",
    ":99999999999999999999",
    "\\",
    "tenant=",
    "\t",
    "\n",
    " ",
    "\x7f",
    "\xc3\xa8",
    "\xed\xa0\x80",
    "\xff",
    "|",
};

// Every byte of a parsed path is printable ASCII or a space: the rest is percent-encoded.
bool encoded(const std::string& path) {
    // Control bytes below 0x20, DEL and every byte of 0x80 or above fail the check. For example, a
    // raw "\xc3\xa8" left in a path fails, while "%C3%A8" passes.
    for (unsigned char c : path)
        if (c < 0x20 || c >= 0x7f) return false;
    return true;
}

// Any text may be refused. Whatever is accepted must hold these rules: a non-empty lower-case
// scheme, an encoded path, a plain host free of delimiters, a deep-link codice without '/', and a
// UTF-8 tenant.
TEST(ShellRobustness, LinksOfAnyTextParseOrAreRefused) {
    test::Campaign c;
    c.seed = 0x11CC;
    c.seeds = {
        "mvr://open-folder/AB12C?tenant=lab+%C3%A8&x=1#frag",
        "MVR://force-sync/AB12C/./x/../y?tenant=%zz&tenant=b",
        "  mvr://user:pw@[::1]:8080/a%2e%2E/..//b?q\t\n ",
        "mvr:opaque path\x01\xc3\xa8?tenant",
        "https://example.com:443/index.html?a=b",
    };
    c.tokens = kUrlTokens;
    c.run([](const std::string& text) {
        if (auto u = parse_url(text)) {
            ASSERT_FALSE(u->scheme.empty());
            for (char ch : u->scheme) {
                ASSERT_FALSE(ch >= 'A' && ch <= 'Z') << u->scheme;
            }
            ASSERT_TRUE(encoded(u->path)) << test::Campaign::preview(u->path);
            // Bracketed hosts such as "[::1]" are left out because they contain ':' by their
            // nature.
            if (u->host && !u->host->empty() && u->host->front() != '[') {
                // The explicit length 8 keeps the trailing NUL in the set. A view built from the
                // literal alone would stop before it.
                ASSERT_EQ(u->host->find_first_of(std::string_view("/?#@:\\ \0", 8)), std::string::npos) << *u->host;
            }
        }
        if (auto link = parse_deep_link(text)) {
            ASSERT_EQ(link->codice.find('/'), std::string::npos);
            if (link->tenant) {
                ASSERT_TRUE(test::is_utf8(*link->tenant));
            }
        }
        // The whole text is also fed to form_value, so even non-URL input must give a UTF-8 tenant
        // or none.
        if (auto v = form_value(text, "tenant")) {
            ASSERT_TRUE(test::is_utf8(*v));
        }
    });
}

TEST(ShellRobustness, HandOverTextOfAnyBytesSplitsIntoALaunch) {
    test::Campaign c;
    c.seed = 0x4A4D;
    c.seeds = {
        platform::encode_hand_over({"/home/anna", {"/usr/bin/mvr-fetchwell", "mvr://force-sync/AB12C?tenant=lab"}}),
        platform::encode_hand_over({"/w", {"/p"}}),
        std::string("/w\xff|/p\0junk|more", 16),
    };
    c.tokens = {"|", std::string(1, '\0'), "mvr://open-folder/X", "\xc3", "\xff"};
    c.run([](const std::string& data) {
        platform::Launch l = platform::decode_hand_over(data);
        // Only the text before the first NUL counts. For the seed "/w\xff|/p\0junk|more" the
        // prefix is "/w\xff|/p", with one bar, so exactly one argument is expected.
        std::string_view text = std::string_view(data).substr(0, data.find('\0'));
        size_t bars = 0;
        for (char ch : text) bars += ch == '|';
        ASSERT_EQ(l.args.size(), bars);
        ASSERT_TRUE(test::is_utf8(l.working_dir));
        for (const auto& a : l.args) {
            ASSERT_TRUE(test::is_utf8(a));
            // The length 2 puts the NUL into the searched set beside '|'.
            ASSERT_EQ(a.find_first_of(std::string_view("|\0", 2)), std::string::npos);
        }
        // The launch goes on to the link reader, as a second launch does.
        if (auto link = link_of_launch(l.args, {"mvr"})) (void)parse_deep_link(*link);
    });
}

template <typename T>
void expect_value_or_text(const Arg<T>& a, const char* command) {
    if (auto* e = std::get_if<ArgError>(&a)) {
        ASSERT_NE(e->text.find(command), std::string::npos) << e->text;
    }
}

// The reads run against whatever `args` the mutated message holds. Missing keys and wrong types
// are fine; the reads only must neither crash nor throw.
void read_every_argument(const json& args) {
    expect_value_or_text(read_string(args, "email", "login"), "login");
    expect_value_or_text(read_bool(args, "remember", "login"), "login");
    expect_value_or_text(read_u64(args, "maxLines", "read_logs"), "read_logs");
    expect_value_or_text(read_config(args, "config", "set_config"), "set_config");
}

TEST(ShellRobustness, PageMessagesOfAnyShapeReadOrGiveTheShellText) {
    test::Campaign c;
    c.seed = 0xB1D6E;
    c.seeds = {
        R"({"id":1,"cmd":"login","args":{"email":"anna@lab.it","password":"p","remember":true}})",
        R"({"id":2,"cmd":"set_config","args":{"config":{"root_dir":"/home/anna/Mevrano","poll_interval_min":5,)"
        R"("download_kinds":["stl",{"pdf":null}],"locale":null,"sync_window_days":30}}})",
        R"({"id":3.5,"cmd":"read_logs","args":{"config":["/r",1,["obj"],true,7,false,3,"it",false,1],"maxLines":-1}})",
        R"({"id":4,"cmd":"x","args":{"s":"\"[{\\","maxLines":18446744073709551615}})",
    };
    c.tokens = test::json_tokens({"\\", "1e400", "1.0", "\"root_dir\":"});
    c.run([](const std::string& text) {
        // As the shell reads a message, then hands its arguments to a command.
        auto msg = parse_page_message(text);
        // Messages that fail to parse or are not objects end the case, as the shell ignores them.
        if (!msg || !msg->is_object()) return;
        // A message without `args` gives an empty object, so every read sees absent keys.
        json args = msg->contains("args") ? (*msg)["args"] : json::object();
        read_every_argument(args);
    });
}

TEST(ShellRobustness, MessagesAndArgumentsNestedTooDeepAreRefused) {
    struct Case {
        size_t depth;  // of the whole message
        bool reads;
    };
    for (const Case& c :
         {Case{mvr::json::kMaxDepth, true}, Case{mvr::json::kMaxDepth + 1, false}, Case{100000, false}}) {
        // Brackets inside strings do not count.
        std::string text =
            R"({"id":1,"s":"[[[{{{","args":)" + std::string(c.depth - 1, '[') + std::string(c.depth - 1, ']') + "}";
        EXPECT_EQ(parse_page_message(text).has_value(), c.reads) << c.depth;
    }
    // Truncated and empty texts are refused too.
    EXPECT_FALSE(parse_page_message("{\"id\":1"));
    EXPECT_FALSE(parse_page_message(""));

    // A value built some other way still reaches the settings reader, which refuses it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const std::string& text :
         {R"({"config":{"root_dir":"/r","x":)" + deep + "}}", R"({"config":["/r",)" + deep + "]}"}) {
        // It is parsed directly, not through parse_page_message, so its nesting is not refused on
        // the way. read_config has to refuse it itself.
        json args = json::parse(text, nullptr, false);
        ASSERT_FALSE(args.is_discarded());
        auto read = read_config(args, "config", "set_config");
        ASSERT_TRUE(std::holds_alternative<ArgError>(read));
    }
}

}  // namespace
}  // namespace mvr::shell
