/*
 * Tests the embedded-file table and the page server, first against a fixture table built at run
 * time and then against the table compiled into the program. fixture compresses thirteen plain
 * files and adds one entry whose bytes are not a Brotli stream, so the tests can check that a
 * stream which fails to decode is treated as a missing file. The tests drive lookup, read,
 * brotli_decode, serve_request and percent_decode_lossy through tables of inputs and expected
 * results. The last test reads the packer's list and checks that each listed source file
 * round-trips through the compiled table byte for byte.
 */
#include "manifest/embedded_files.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "manifest/serve.h"

namespace mvr::manifest {
namespace {

std::string compress(const std::string& data) {
    // The buffer is the encoder's worst-case size plus some slack. BrotliEncoderCompress replaces
    // size with the bytes it actually wrote, and the resize below keeps only those.
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const uint8_t*>(data.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

const std::string kIndex = "<!doctype html><title>entry</title>";
const std::string kVersion = R"({"version":"1791212757121"})";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the picture";

EmbeddedFiles fixture() {
    // The keys cover a space, UTF-8, the replacement character itself (which "/%FF.js" must
    // reach), bytes that include a NUL, and an empty file.
    std::vector<std::pair<std::string, std::string>> plain = {
        {"/index.html", kIndex},
        {"/_app/version.json", kVersion},
        {"/_app/immutable/entry/app.js", "export const app = 1;"},
        {"/_app/immutable/assets/0.css", "body{}"},
        {"/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
        {"/favicon.png", kPng},
        {"/about.html", "about"},
        {"/docs/index.html", "docs"},
        {"/with space.txt", "spaced"},
        {"/caf\xC3\xA9.css", "accented"},
        {"/\xEF\xBF\xBD.js", "replaced"},
        {"/data.bin", std::string("\x00\x01\x02", 3)},
        {"/empty.json", ""},
    };
    std::vector<std::pair<std::string, std::string>> packed;
    for (const auto& [k, v] : plain) packed.emplace_back(k, compress(v));
    // This entry is stored raw rather than compressed, so lookup finds it but read must fail on
    // it.
    packed.emplace_back("/broken.js", "this is not a Brotli stream");
    return EmbeddedFiles::from_compressed(std::move(packed));
}

// Header names are compared without regard to case, so the caller must pass `name` in lowercase.
bool has_header(const ServedResponse& r, std::string name) {
    for (const auto& [k, v] : r.headers) {
        std::string lower = k;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower == name) return true;
    }
    return false;
}

TEST(EmbeddedFiles, LookupIsExact) {
    EmbeddedFiles files = fixture();
    // The 13 compressed files plus "/broken.js".
    EXPECT_EQ(files.size(), 14u);
    for (auto key : files.keys()) EXPECT_TRUE(files.lookup(key)) << key;
    // lookup does no normalising: a different case, a missing leading slash, a trailing slash, the
    // empty key and "/" all miss. Folding such addresses is serve_request's job.
    for (const char* miss : {"/Index.html", "/index.htm", "index.html", "/index.html/", "", "/", "/_app"})
        EXPECT_FALSE(files.lookup(miss)) << miss;
    // A default-constructed table has no slots and returns early.
    EXPECT_FALSE(EmbeddedFiles().lookup("/index.html"));
    EXPECT_EQ(files.read("/_app/version.json"), kVersion);
    EXPECT_EQ(files.read("/empty.json"), "");
    EXPECT_FALSE(files.read("/broken.js"));  // a stream that does not decode is a missing file
    EXPECT_THROW(EmbeddedFiles::from_compressed({{"/a", compress("1")}, {"/a", compress("2")}}), std::invalid_argument);
}

TEST(EmbeddedFiles, BrotliDecodeRejectsTruncatedAndTrailingBytes) {
    std::string big(100000, 'x');
    // 100000 bytes of a letter pattern, well past the decoder's 16384-byte buffer, so the decode
    // loop must run several times.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919 % 26));
    std::string packed = compress(big);
    auto span = [](const std::string& s) {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    };
    EXPECT_EQ(brotli_decode(span(packed)), big);
    // One byte short leaves the decoder wanting more input.
    EXPECT_FALSE(brotli_decode(span(packed.substr(0, packed.size() - 1))));
    // One trailing byte decodes successfully but leaves avail_in at 1, and that is refused.
    EXPECT_FALSE(brotli_decode(span(packed + "x")));
    EXPECT_FALSE(brotli_decode(span(std::string())));
}

TEST(ServeRequest, LookupFallbacksAndContentTypes) {
    EmbeddedFiles files = fixture();
    struct Case {
        const char* request;
        const char* type;
        std::string body;
    };
    const Case cases[] = {
        {"", "text/html", kIndex},
        {"/", "text/html", kIndex},
        {"/index.html", "text/html", kIndex},
        {"/index", "text/html", kIndex},       // path + ".html"
        {"/Index.html", "text/html", kIndex},  // keys are case-sensitive: entry document
        {"/login", "text/html", kIndex},       // a client-side route
        {"/_app/version.json/", "application/json", kVersion},
        {"/_app/version.json?v=2#top", "application/json", kVersion},
        {"/_app/version.json#x?y", "application/json", kVersion},
        {"/_app/version.json/?v=1", "application/json", kVersion},
        {"//_app//./version.json", "application/json", kVersion},
        {"/_app/immutable/entry/app.js", "text/javascript", "export const app = 1;"},
        {"/_app/immutable/assets/0.css", "text/css", "body{}"},
        {"/logo.svg", "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
        {"/favicon.png", "image/png", kPng},
        {"/about", "text/html", "about"},
        {"/docs", "text/html", "docs"},  // path + "/index.html"
        {"/docs/", "text/html", "docs"},
        {"/with%20space.txt", "text/plain", "spaced"},
        {"/caf%C3%A9.css", "text/css", "accented"},
        {"/caf%c3%a9.css", "text/css", "accented"},
        {"/%FF.js", "text/javascript", "replaced"},  // invalid UTF-8 becomes U+FFFD
        {"/_app%2Fversion.json", "application/json", kVersion},
        {"/data.bin", "application/octet-stream", std::string("\x00\x01\x02", 3)},
        {"/empty.json", "application/json", ""},
        {"/broken.js", "text/html", kIndex},  // undecodable: falls back
        {"/%2e%2e/%2e%2e/etc/passwd", "text/html", kIndex},
        {"/%zz%", "text/html", kIndex},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        ServedResponse r = serve_request(files, c.request);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, c.type);
        EXPECT_EQ(r.body, c.body);
        // The only header expected is the one naming the program's own origin.
        ASSERT_EQ(r.headers.size(), 1u);
        EXPECT_EQ(r.headers[0],
                  (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "fetchwell://localhost"}));
        EXPECT_FALSE(has_header(r, "content-security-policy"));
    }
}

TEST(ServeRequest, MissingEntryDocumentIsAServerError) {
    // Without "/index.html" the last fallback fails too. Any address that names no existing file
    // gets a 500 with an explanatory body; so does an empty table.
    EmbeddedFiles files = EmbeddedFiles::from_compressed({{"/app.js", compress("1")}});
    EXPECT_EQ(serve_request(files, "/app.js").status, 200);
    for (const char* request : {"/", "/nothing"}) {
        ServedResponse r = serve_request(files, request);
        EXPECT_EQ(r.status, 500);
        EXPECT_FALSE(r.body.empty());
    }
    EXPECT_EQ(serve_request(EmbeddedFiles(), "/").status, 500);
}

TEST(PercentDecode, MalformedEscapesAndInvalidUtf8) {
    const std::string R = "\xEF\xBF\xBD";
    // A malformed escape is copied through unchanged. Each maximal ill-formed UTF-8 subpart
    // becomes one U+FFFD, so a cut three-byte sequence gives one replacement, while a surrogate
    // gives three.
    const std::pair<const char*, std::string> cases[] = {
        {"%41%62c", "Abc"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%G1", "%G1"},
        {"%C3%A9", "\xC3\xA9"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"%C3", R},
        {"a%E2%82b", "a" + R + "b"},  // a cut sequence is one replacement
        {"%ED%A0%80", R + R + R},     // surrogates are not UTF-8
        {"%C0%AF", R + R},            // overlong form
        {"%F5%80", R + R},
        {"%00x", std::string("\0x", 2)},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(percent_decode_lossy(in), want) << in;
}

// The table compiled into the program: every file round-trips through Brotli to the bytes
// of the file the build packed, and serving answers each under its own key.
TEST(BuiltTable, EveryFileRoundTripsAndIsServed) {
    // MVR_EMBEDDED_LIST names the list the packer writes, one "key<TAB>path" line per file.
    std::ifstream list(MVR_EMBEDDED_LIST);
    ASSERT_TRUE(list) << MVR_EMBEDDED_LIST;
    EmbeddedFiles files = embedded_files();
    std::set<std::string> listed;
    std::string line;
    while (std::getline(list, line)) {
        auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos);
        std::string key = line.substr(0, tab);
        std::ifstream src(line.substr(tab + 1), std::ios::binary);
        ASSERT_TRUE(src) << line;
        std::string original((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(key);
        // Keys must start with a slash and must not end with one, because serve_request strips a
        // trailing slash before it looks a key up.
        ASSERT_EQ(key.front(), '/');
        EXPECT_NE(key.back(), '/');
        EXPECT_EQ(files.read(key), original);
        ServedResponse r = serve_request(files, key);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, original);
        listed.insert(key);
    }
    std::vector<std::string_view> keys = files.keys();
    // The keys of the compiled table must be exactly the keys the list names, no more and no
    // fewer.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), listed);
    EXPECT_TRUE(listed.count("/index.html"));
    EXPECT_EQ(serve_request(files, "/").content_type, "text/html");
    EXPECT_EQ(serve_request(files, "/no/such/route").body, files.read("/index.html"));
    if (listed.count("/logo.svg")) {
        EXPECT_EQ(serve_request(files, "/logo.svg").content_type, "image/svg+xml");
    }
    if (listed.count("/favicon.png")) {
        EXPECT_EQ(serve_request(files, "/favicon.png").content_type, "image/png");
    }
}

}  // namespace
}  // namespace mvr::manifest
