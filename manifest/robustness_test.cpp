// The window asks for any address of the program's own origin, and the page's address decides
// its rights: no address may crash the page server or the origin check.
#include <gtest/gtest.h>

#include "manifest/access.h"
#include "manifest/serve.h"
#include "manifest/url.h"
#include "support/mutate.h"

namespace mvr::manifest {
namespace {

TEST(ManifestRobustness, AnyAddressIsServedAFile) {
    const EmbeddedFiles files = embedded_files();
    test::Campaign c;
    c.seed = 0x5E7E;
    c.seeds = {
        "/index.html?x=1#top",
        "/favicon.png",
        "/logo.svg",
        "/",
        "",
        "/a/b/../../index.html",
        "/%2e%2e/%2E%2e%2f%00index.html",
        "//.//./x/?#",
        "/%c3%a8%ff%e2%80%zz%",
    };
    c.tokens = {"/", "%", "%2", "%2f",   "%00",         "%ff",  "..",
                ".", "?", "#",  ".html", "/index.html", "\xff", "\xed\xa0\x80"};
    c.mutations_per_seed = 400;  // most addresses fall back to the entry document, unpacked each time
    c.run([&](const std::string& address) {
        ServedResponse r = serve_request(files, address);
        // Anything that names no file gets the entry document, so every address is answered.
        ASSERT_EQ(r.status, 200) << r.body;
        ASSERT_FALSE(r.content_type.empty());
        ASSERT_TRUE(test::is_utf8(percent_decode_lossy(address)));
    });
}

TEST(ManifestRobustness, PageAddressesOfAnyTextHaveAnOrigin) {
    test::Campaign c;
    c.seed = 0x0816;
    c.seeds = {
        "fetchwell://localhost/index.html",
        "https://user:pw@Example.COM:8443/p?q#f",
        "http://[::1]:80/",
        "file:///home/anna/x.html",
        "about:blank",
        "FETCHWELL://LOCALHOST:65535",
    };
    c.tokens = {"://", ":", "@", "[", "]", "/", "?", "#", ":65536", ":-1", ":99999999999999999999", "%", "\xff"};
    c.run([](const std::string& url) {
        auto u = parse_url(url);
        if (u) {
            for (char ch : u->scheme + u->host) {
                ASSERT_FALSE(ch >= 'A' && ch <= 'Z') << url;
            }
            // a query or a fragment never changes the origin
            auto longer = parse_url(url + "?q=:1@x#/:2");
            ASSERT_TRUE(longer && same_origin(*u, *longer)) << url;
        }
        // local exactly when the address has the program's own scheme, host and no port
        bool own = u && u->scheme == kOwnScheme && u->host == kOwnHost && !u->port;
        ASSERT_EQ(classify_origin(url).local, own) << url;
    });
}

}  // namespace
}  // namespace mvr::manifest
