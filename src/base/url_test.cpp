/*
 * Checks the address splitters against tables of texts and their expected parts: split for scheme,
 * authority and tail, split_authority for userinfo, host and port, then port_number, split_tail
 * and lower_ascii. A row whose ok is false only checks that nothing comes back. Optional parts are
 * compared through show, so an absent part and a present empty one fail differently.
 */
#include "base/url.h"
#include "base/concat.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mvr::url {
namespace {

using Opt = std::optional<std::string_view>;

// Renders an optional view for comparison: "none" when absent, the text in quotes when present, so
// an empty part prints as two quote marks and never matches an absent one.
std::string show(const Opt& v) { return v ? concat("\"", *v, "\"") : "none"; }

TEST(UrlSplit, SchemeAuthorityAndTailAsWritten) {
    struct Case {
        const char* text;
        bool ok;
        const char* scheme;
        Opt authority;
        const char* tail;
    };
    const Case cases[] = {
        {"MVR://force-sync/AB12C?tenant=a#f", true, "MVR", "force-sync", "/AB12C?tenant=a#f"},
        {"https://u:p@Host:8443", true, "https", "u:p@Host:8443", ""},
        {"http://h?q/x", true, "http", "h", "?q/x"},  // "?" ends the authority before any "/"
        {"http://h#a/b", true, "http", "h", "#a/b"},
        {"file:///x", true, "file", "", "/x"},
        {"about:blank", true, "about", std::nullopt, "blank"},
        {"mvr:/one//two", true, "mvr", std::nullopt, "/one//two"},  // a single slash is no authority
        {"a+b-c.d:", true, "a+b-c.d", std::nullopt, ""},
        {"x:a:b", true, "x", std::nullopt, "a:b"},  // the first colon ends the scheme
        {":nothing", false, "", std::nullopt, ""},
        {"1http://h", false, "", std::nullopt, ""},
        {"ht_tp://h", false, "", std::nullopt, ""},
        {"no colon", false, "", std::nullopt, ""},
        {" mvr://x", false, "", std::nullopt, ""},  // spaces are the caller's to trim
    };
    // Each failure message names the row's text, so a failing row can be found in the table.
    for (const auto& c : cases) {
        auto p = split(c.text);
        ASSERT_EQ(p.has_value(), c.ok) << c.text;
        if (!p) continue;
        EXPECT_EQ(p->scheme, c.scheme) << c.text;
        EXPECT_EQ(show(p->authority), show(c.authority)) << c.text;
        EXPECT_EQ(p->tail, c.tail) << c.text;
    }
}

TEST(UrlSplit, AuthorityHostPortAndUserinfo) {
    struct Case {
        const char* authority;
        bool ok;
        Opt userinfo;
        const char* host;
        Opt port;
    };
    // The bracket rows show that colons inside "[...]" never start a port: "[::1]:8080" gives host
    // "[::1]" and port "8080", while the unbracketed "a:b:1" gives host "a:b" and port "1". "h:"
    // yields an empty port rather than none.
    const Case cases[] = {
        {"Example.COM", true, std::nullopt, "Example.COM", std::nullopt},
        {"u:p@a@h:80", true, "u:p@a", "h", "80"},  // the last "@" ends the userinfo
        {"h:", true, std::nullopt, "h", ""},
        {":80", true, std::nullopt, "", "80"},
        {"a:b:1", true, std::nullopt, "a:b", "1"},  // the last colon starts the port
        {"[::1]:8080", true, std::nullopt, "[::1]", "8080"},
        {"[::1]", true, std::nullopt, "[::1]", std::nullopt},
        {"@", true, "", "", std::nullopt},
        {"", true, std::nullopt, "", std::nullopt},
        {"[::1", false, std::nullopt, "", std::nullopt},
        {"[::1]x", false, std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto a = split_authority(c.authority);
        ASSERT_EQ(a.has_value(), c.ok) << c.authority;
        if (!a) continue;
        EXPECT_EQ(show(a->userinfo), show(c.userinfo)) << c.authority;
        EXPECT_EQ(a->host, c.host) << c.authority;
        EXPECT_EQ(show(a->port), show(c.port)) << c.authority;
    }
}

// Leading zeros are accepted ("0000000000443" gives 443); one past 65535, a twenty-digit number
// beyond even 64 bits, signs, a letter and a leading space are all refused.
TEST(UrlSplit, PortNumbersAndTails) {
    EXPECT_EQ(port_number("0"), 0);
    EXPECT_EQ(port_number("65535"), 65535);
    EXPECT_EQ(port_number("0000000000443"), 443);
    for (const char* bad : {"", "65536", "99999999999999999999", "-1", "+1", "8o", " 80"})
        EXPECT_FALSE(port_number(bad)) << bad;

    struct Case {
        const char* tail;
        const char* path;
        Opt query, fragment;
    };
    // A "#" ends the query, but a "?" after the "#" stays in the fragment; a lone "?" or "#" gives
    // an empty part, not none.
    const Case cases[] = {
        {"/a/b?x=1&y#f?g", "/a/b", "x=1&y", "f?g"},
        {"/a#f?not-a-query", "/a", std::nullopt, "f?not-a-query"},
        {"?", "", "", std::nullopt},
        {"#", "", std::nullopt, ""},
        {"", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        Tail t = split_tail(c.tail);
        EXPECT_EQ(t.path, c.path) << c.tail;
        EXPECT_EQ(show(t.query), show(c.query)) << c.tail;
        EXPECT_EQ(show(t.fragment), show(c.fragment)) << c.tail;
    }
    // Only the ASCII letters change; the non-ASCII bytes after "+" pass through untouched.
    EXPECT_EQ(lower_ascii("MvR+\xC3\x89"), "mvr+\xC3\x89");
}

}  // namespace
}  // namespace mvr::url
