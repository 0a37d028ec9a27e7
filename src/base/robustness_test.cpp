/*
 * Runs the URL splitters over texts that test::Campaign makes from the given seeds and tokens. For
 * each text that split accepts, the parts are joined back with the delimiters split removed, and
 * the result must equal the input. This checks that split, split_authority and split_tail each cut
 * their text with no byte lost or repeated.
 */
#include "base/url.h"
#include "support/mutate.h"

#include <gtest/gtest.h>

#include <string>

namespace mvr::url {
namespace {

// The parts are cuts of the text: put back together they give it whole, so no reader of
// addresses sees a byte twice or misses one.
TEST(UrlRobustness, PartsOfAnyTextPutTogetherGiveTheText) {
    test::Campaign c;
    c.seed = 0x0A11;
    c.seeds = {
        "mvr://open-folder/AB12C?tenant=lab+%C3%A8#frag",
        "https://user:pw@Example.COM:8443/p?q#f",
        "http://[::1]:80/",
        "about:blank",
        "mvr://a:b@[fe80::1]x:1",
    };
    c.tokens = {"://", ":", "@", "[", "]", "/", "?", "#", ":65536", "%", "\xff"};
    c.run([](const std::string& text) {
        auto p = split(text);
        // Texts that split refuses have no parts to rejoin, so they are skipped.
        if (!p) return;
        std::string whole = std::string(p->scheme) + ":";
        if (p->authority) {
            whole += "//" + std::string(*p->authority);
            ASSERT_EQ(p->authority->find_first_of("/?#"), std::string_view::npos) << text;
            if (auto a = split_authority(*p->authority)) {
                std::string back = a->userinfo ? std::string(*a->userinfo) + "@" : "";
                back.append(a->host);
                if (a->port) back.append(":").append(*a->port);
                ASSERT_EQ(back, *p->authority) << text;
            }
        }
        whole += std::string(p->tail);
        ASSERT_EQ(whole, text);
        Tail t = split_tail(p->tail);
        std::string tail(t.path);
        if (t.query) tail.append("?").append(*t.query);
        if (t.fragment) tail.append("#").append(*t.fragment);
        // For the tail "/p?q#f", the path is "/p", the query "q" and the fragment "f".
        ASSERT_EQ(tail, p->tail) << text;
    });
}

}  // namespace
}  // namespace mvr::url
