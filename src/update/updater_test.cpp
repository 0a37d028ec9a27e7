#include "update/updater.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "support/backend_stub.h"
#include "support/plain_http_server.h"
#include "update/update_testing.h"

namespace mvr::update {
namespace {
using namespace testing;

// The update source and the package address, served over HTTPS on 127.0.0.1.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        MVR_NEED_TEST_KEYS();
        server = std::make_unique<HttpsServer>();
        // The route reads the status and body under the lock, because tests change them from the
        // test thread while the server thread answers.
        server->routes().Get("/desktop/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(m);
            res.status = source_status;
            // With 204 the body is left empty.
            if (source_status != 204) res.set_content(source_body, "application/json");
        });
        server->routes().Get("/pkg.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(m);
            res.status = package_status;
            res.set_content(package, "application/octet-stream");
        });
        // A relative redirect to the package, used to show that download follows redirects.
        server->routes().Get("/moved",
                             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/pkg.tar.gz"); });
        server->start();
    }
    void serve(int status, std::string body) {
        std::lock_guard lock(m);
        source_status = status;
        source_body = std::move(body);
    }
    // Points the updater at this server, trusts the fixture's signer key and claims 0.2.9 as the
    // running version. It also trusts the test CA, which the system store does not hold.
    UpdaterConfig config() {
        UpdaterConfig c;
        c.endpoints = {server->url("/desktop/latest.json")};
        c.pubkey = signer.pub_base64();
        c.current_version = "0.2.9";
        c.platform_keys = this_platform_keys();
        c.http.ca_file = server->ca_file();
        return c;
    }
    Updater updater() {
        auto u = Updater::build(config());
        // Reports a refused configuration but still moves the result out, so any failure here
        // shows up at once.
        EXPECT_TRUE(u) << u.error().text();
        return std::move(u).value();
    }
    // Builds a description in the platforms layout with a valid pub_date. The package entry is
    // under linux-x86_64 and points at this server's package.
    std::string release_json(const std::string& version, const std::string& sig) {
        return R"({"version":")" + version +
               R"(","notes":"fixes","pub_date":"2026-12-01T10:00:00Z",)"
               R"("platforms":{"linux-x86_64":{"url":")" +
               server->url("/pkg.tar.gz") + R"(","signature":")" + sig + R"("}}})";
    }

    SigningKey signer;
    std::unique_ptr<HttpsServer> server;
    std::mutex m;
    int source_status = 200;
    std::string source_body;
    int package_status = 200;
    std::string package = "the package";
};

// The first case offers both linux-x86_64 and linux-x86_64-archive and expects the longer key's
// URL. The last case uses the top-level url/signature pair and takes the version from "name" with
// a leading v; its null notes become an empty optional.
TEST_F(UpdaterTest, ReadsBothLayoutsAndPrefersTheLongerPlatformKey) {
    struct Case {
        const char* what;
        std::string body;
        std::string url;
        std::optional<std::string> notes;
    } cases[] = {
        {"platforms, longer key first",
         R"({"version":"0.3.0","notes":"n","platforms":{"linux-x86_64":{"url":"https://a/short","signature":"s"},)"
         R"("linux-x86_64-archive":{"url":"https://a/long","signature":"s"},"windows-x86_64-nsis":{"url":"https://a/w","signature":"s"}}})",
         "https://a/long", "n"},
        {"platforms, shorter key",
         R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://a/short","signature":"s"}}})",
         "https://a/short", std::nullopt},
        {"top-level pair, name for version",
         R"({"name":"v0.3.0","notes":null,"pub_date":"2026-12-01T10:00:00.123+01:00","url":"https://a/top","signature":"s"})",
         "https://a/top", std::nullopt},
    };
    for (const auto& c : cases) {
        serve(200, c.body);
        auto r = updater().check();
        ASSERT_TRUE(r) << c.what << ": " << r.error().text();
        ASSERT_TRUE(r->has_value()) << c.what;
        EXPECT_EQ((*r)->url, c.url) << c.what;
        EXPECT_EQ((*r)->signature, "s") << c.what;
        EXPECT_EQ((*r)->notes, c.notes) << c.what;
    }
}

TEST_F(UpdaterTest, NoUpdateFor204AndVersionsNotGreater) {
    // A 204 answer succeeds with no release, not with an error.
    serve(204, "");
    auto r = updater().check();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->has_value());
    // None of these versions is greater than 0.2.9, so each check succeeds with nothing.
    for (const char* v : {"0.2.9", "0.2.8", "0.2.9+rebuild", "0.2.9-rc.1"}) {
        serve(200, release_json(v, "s"));
        auto same = updater().check();
        ASSERT_TRUE(same) << v << ": " << same.error().text();
        EXPECT_FALSE(same->has_value()) << v;
    }
}

// Each case must fail with an error naming its cause. Non-2xx statuses give the generic fetch text
// even when the body is a valid description. The other cases cover an unreadable or impossible
// pub_date, no entry for this platform, no signature, a version that is not semver, no version,
// and a body that is not JSON.
TEST_F(UpdaterTest, CheckFailures) {
    struct Case {
        int status;
        std::string body;
        std::string text_part;
    } cases[] = {
        {500, "", "Could not fetch a valid release JSON from the remote"},
        {404, release_json("0.3.0", "s"), "Could not fetch a valid release JSON from the remote"},
        {200, R"({"version":"0.3.0","pub_date":"1 dicembre 2026","url":"https://a","signature":"s"})", "pub_date"},
        {200, R"({"version":"0.3.0","pub_date":"2026-02-30T10:00:00Z","url":"https://a","signature":"s"})", "pub_date"},
        {200, R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"https://a","signature":"s"}}})",
         "linux-x86_64"},
        {200, R"({"version":"0.3.0","url":"https://a"})", "signature"},
        {200, R"({"version":"tre","url":"https://a","signature":"s"})", "version"},
        {200, R"({"notes":"x","url":"https://a","signature":"s"})", "version"},
        {200, "<html>", "JSON"},
    };
    for (const auto& c : cases) {
        serve(c.status, c.body);
        auto r = updater().check();
        ASSERT_FALSE(r) << c.body;
        EXPECT_NE(r.error().text().find(c.text_part), std::string::npos) << r.error().text();
    }
}

TEST_F(UpdaterTest, ChecksCertificatesAgainstTheSystemTrustStore) {
    serve(200, release_json("0.3.0", "s"));
    auto c = config();
    // Without the test CA file, the system trust store has to reject the test certificate.
    c.http.ca_file.reset();  // the test CA is not in the system's store
    auto u = Updater::build(c);
    ASSERT_TRUE(u);
    auto r = u->check();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();

    // OpenSSL's default verify paths honour SSL_CERT_FILE: with the test CA there, it passes.
    const char* before = std::getenv("SSL_CERT_FILE");
    std::string saved = before ? before : "";
    // The same updater is rechecked with SSL_CERT_FILE pointing at the test CA. The variable is
    // restored right after, so later tests see the environment they started with.
    setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
    auto trusted = u->check();
    if (before)
        setenv("SSL_CERT_FILE", saved.c_str(), 1);
    else
        unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(trusted) << trusted.error().text();
    EXPECT_TRUE(trusted->has_value());
}

TEST_F(UpdaterTest, UnreachableSourceFailsWithTheRequestText) {
    auto c = config();
    // Port 1 on the local host has no listener, so the request fails before any HTTP answer.
    c.endpoints = {"https://127.0.0.1:1/desktop/latest.json"};
    auto r = Updater::build(c)->check();
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text().empty());
}

TEST_F(UpdaterTest, BuildRefusesUnusableConfigurations) {
    auto no_endpoint = config();
    no_endpoint.endpoints.clear();
    auto plain = config();
    plain.endpoints = {"http://127.0.0.1/desktop/latest.json"};
    auto bad_key = config();
    // A Base64 text that build cannot read as a minisign public key.
    bad_key.pubkey = "bm90IGEga2V5";
    auto no_platform = config();
    no_platform.platform_keys.clear();
    // Each configuration breaks one rule that build enforces.
    for (auto* c : {&no_endpoint, &plain, &bad_key, &no_platform}) EXPECT_FALSE(Updater::build(*c));
}

TEST_F(UpdaterTest, DownloadKeepsOnlyASignedPackage) {
    auto u = updater();
    Release rel;
    rel.version = "0.3.0";
    // The signature is made over the package's bytes as they are now.
    rel.url = server->url("/moved");  // redirects are followed
    rel.signature = signer.sign(package);
    auto got = u.download(rel);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(read_fd(got->fd()), package);

    {
        std::lock_guard lock(m);
        package = "the package, changed";
    }
    auto tampered = u.download(rel);
    ASSERT_FALSE(tampered);
    EXPECT_NE(tampered.error().text().find("firma"), std::string::npos) << tampered.error().text();

    {
        std::lock_guard lock(m);
        // A 404 is reported with its status text inside backticks, and the signature is not
        // checked.
        package_status = 404;
    }
    auto missing = u.download(rel);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "`Download request failed with status: 404 Not Found`");
}

// The description, the package and every redirect of either are HTTPS: nothing is asked
// for in clear, whatever the description or a redirect says.
TEST_F(UpdaterTest, OnlyHttpsForTheDescriptionThePackageAndTheirRedirects) {
    test::PlainHttpServer plain;
    server->routes().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
        // An HTTPS address that redirects to the plain HTTP server.
        res.set_redirect(plain.url("/pkg.tar.gz"));
    });
    auto u = updater();
    Release rel;
    rel.version = "0.3.0";
    rel.signature = signer.sign("in clear");
    for (const std::string& url : {plain.url("/pkg.tar.gz"), server->url("/to-http")}) {
        rel.url = url;
        auto got = u.download(rel);
        ASSERT_FALSE(got) << url;
    }

    auto c = config();
    c.endpoints = {server->url("/to-http")};
    auto moved = Updater::build(c);
    ASSERT_TRUE(moved);
    EXPECT_FALSE(moved->check());
    // No request of any case reached the plain server.
    EXPECT_EQ(plain.hits.load(), 0);
}

TEST_F(UpdaterTest, DescriptionAndPackageHaveBoundsOfTheirOwn) {
    auto c = config();
    c.http.max_description_bytes = 300;
    c.http.max_package_bytes = 1000;
    auto u = Updater::build(c);
    ASSERT_TRUE(u);
    // The padding takes the description past 300 bytes. The same description without padding fits,
    // as the next check shows.
    serve(200, release_json("0.3.0", "s") + std::string(300, ' '));
    auto big = u->check();
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().text().find("risposta oltre 300 byte"), std::string::npos) << big.error().text();
    serve(200, release_json("0.3.0", "s"));
    EXPECT_TRUE(u->check());

    Release rel;
    rel.version = "0.3.0";
    rel.url = server->url("/pkg.tar.gz");
    // 1000 bytes is exactly the package bound and is accepted; 1001 is refused with the bound
    // named in the error.
    for (std::size_t size : {1000u, 1001u}) {
        {
            std::lock_guard lock(m);
            package = std::string(size, 'p');
        }
        rel.signature = signer.sign(std::string(size, 'p'));
        auto got = u->download(rel);
        EXPECT_EQ(got.ok(), size == 1000) << size;
        if (!got) {
            EXPECT_NE(got.error().text().find("risposta oltre 1000 byte"), std::string::npos) << got.error().text();
        }
    }
}

// A reply whose Content-Length is beyond its request's bound is refused on its headers: its
// body (here never sent) is not waited for, and nothing is kept.
TEST_F(UpdaterTest, AnAnnouncedLengthBeyondTheBoundIsRefusedBeforeTheBody) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Announces a Content-Length far above both bounds and then sends nothing for up to about 30
    // s, or until stop is set. A refusal that waited for the body would take that long.
    server->routes().Get("/huge", [stop](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(std::size_t{1} << 40, "application/octet-stream",
                                 [stop](std::size_t, std::size_t, httplib::DataSink&) {
                                     for (int i = 0; i < 1500 && !*stop; ++i)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                     return false;
                                 });
    });
    auto c = config();
    // A 30 s stall window keeps the speed check from being what ends the request.
    c.http.stall_seconds = 30;  // far longer than the refusal may take
    auto file = PackageFile::create();
    ASSERT_TRUE(file);
    struct Case {
        const char* what;
        std::function<Result<long>()> get;
        std::string text;
    } cases[] = {
        {"the package", [&] { return http_get_to_file(server->url("/huge"), c.http, file->fd()); },
         "risposta oltre 536870912 byte"},
        {"the release description",
         [&]() -> Result<long> {
             auto r = http_get(server->url("/huge"), c.http);
             if (!r) return std::move(r).error();
             // If http_get returned at all, the body must not have been read.
             EXPECT_TRUE(r->body.empty());
             return r->status;
         },
         "risposta oltre 1048576 byte"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        const auto t0 = std::chrono::steady_clock::now();
        auto got = cs.get();
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().text().find(cs.text), std::string::npos) << got.error().text();
        EXPECT_LT(took, std::chrono::seconds(10));
    }
    *stop = true;
    // The refused package request wrote nothing to the file.
    EXPECT_EQ(::lseek(file->fd(), 0, SEEK_END), 0);
}

// Less than the speed bound (1 KiB/s in use; here over a window of a few seconds) ends the
// transfer, also when it comes in bursts; a slow transfer above it goes on to its end,
// however long it takes.
TEST_F(UpdaterTest, ATransferUnderTheSpeedBoundFailsAndOneAboveItCompletes) {
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        std::size_t piece;
        int pieces;
        milliseconds gap;  // before every piece but the first
        long window_seconds;
        bool completes;
        std::chrono::seconds ends_within;
    } cases[] = {
        {"100 bytes every 500 ms, 200 B/s, for 10 s", 100, 20, milliseconds(500), 2, false, std::chrono::seconds(8)},
        // Each burst lifts the speed of the last few seconds over the bound, which is all the
        // library's own low-speed check looks at; no 7 s of the reply hold 7 KiB.
        {"6 KiB bursts 6.5 s apart, for 20 s, under 1 KiB/s over 7 s", 6144, 4, milliseconds(6500), 7, false,
         std::chrono::seconds(12)},
        {"2 KiB every 500 ms, 4 KiB/s, for 5 s: longer than the window", 2048, 10, milliseconds(500), 2, true,
         std::chrono::seconds(30)},
    };
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::atomic<const Case*> current{nullptr};
    server->routes().Get("/paced", [stop, &current](const httplib::Request&, httplib::Response& res) {
        // Each request copies the case that is current when it arrives, so the provider uses that
        // case's pacing.
        const Case c = *current.load();
        res.set_chunked_content_provider("application/octet-stream",
                                         [stop, c, sent = 0](std::size_t, httplib::DataSink& sink) mutable {
                                             // The reply ends after the case's piece count, or at
                                             // once when the test sets stop.
                                             if (*stop || sent == c.pieces) {
                                                 sink.done();
                                                 return true;
                                             }
                                             if (sent > 0) std::this_thread::sleep_for(c.gap);
                                             std::string piece(c.piece, 'p');
                                             ++sent;
                                             return sink.write(piece.data(), piece.size());
                                         });
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        current = &c;
        auto opts = config().http;
        // A 1 KiB/s bound over the case's window. Case one averages 200 B/s and case three 4
        // KiB/s, which is 2048 bytes per 500 ms.
        opts.stall_bytes_per_second = 1024;
        opts.stall_seconds = c.window_seconds;
        auto file = PackageFile::create();
        ASSERT_TRUE(file);
        const auto t0 = std::chrono::steady_clock::now();
        auto got = http_get_to_file(server->url("/paced"), opts, file->fd());
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(got.ok(), c.completes) << (got ? std::string("completed") : got.error().text());
        if (c.completes) {
            // A completed transfer holds every piece, e.g. 2048 × 10 = 20480 bytes for the third
            // case.
            EXPECT_EQ(::lseek(file->fd(), 0, SEEK_END), static_cast<off_t>(c.piece * c.pieces));
        } else if (!got) {
            EXPECT_NE(got.error().text().find("Operation too slow"), std::string::npos) << got.error().text();
            // A failed transfer must end with the library's too-slow error and well before the
            // paced reply would have finished.
            EXPECT_LT(took, c.ends_within);
        }
    }
    *stop = true;
}

// The update client shares the backend client's transfer rules: a redirect that holds its
// connection open with a body of its own ends the request once the body passes what a
// redirect needs.
TEST_F(UpdaterTest, ARedirectsOwnBodyEndsTheRequest) {
    mvr::test::BackendStub stub;
    // The stub answers the description path with a redirect to /end that carries a large body of
    // its own.
    stub.add_redirect_with_body("/desktop/latest.json", "/end", std::size_t{64} << 20, std::size_t{64} << 10,
                                std::chrono::milliseconds(0));
    const auto t0 = std::chrono::steady_clock::now();
    auto got = http_get(stub.base_url() + "/desktop/latest.json", config().http);
    ASSERT_FALSE(got);
    // The request is ended with an error naming the 16384-byte limit on a redirect's body.
    EXPECT_NE(got.error().text().find("reindirizzamento con un corpo oltre 16384 byte"), std::string::npos)
        << got.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // The redirect was not followed: /end was never requested.
    EXPECT_EQ(stub.count("/end"), 0u);
}

}  // namespace
}  // namespace mvr::update
