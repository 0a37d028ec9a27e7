#include "http/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "build_settings.h"
#include "support/backend_stub.h"
#include "support/plain_http_server.h"
#include "support/stall_window.h"
#include "support/temp_dir.h"

using mvr::HttpClient;
using mvr::HttpMethod;
using mvr::HttpRequest;
using mvr::test::BackendStub;
using mvr::test::FileFault;

namespace {

// The speed bound as built unless a test lowers it.
std::shared_ptr<HttpClient> make_client(long stall_seconds = 120,
                                        long stall_bytes_per_second = mvr::HttpClientOptions{}.stall_bytes_per_second) {
    // A client that fails to build is reported by the EXPECT before value() is reached.
    mvr::HttpClientOptions o;
    o.stall_seconds = stall_seconds;
    o.stall_bytes_per_second = stall_bytes_per_second;
    auto c = HttpClient::create(o);
    EXPECT_TRUE(c.ok());
    return c.value();
}

// The speed bound's window for a test of it against `stub`, at least three seconds
// (tests/support/stall_window.h).
long stall_window_of(BackendStub& stub) {
    // A plain successful request to "/pace" is the sample that stall_window_here times. The 3 is
    // the least window it may return.
    stub.reply("/pace", 200, "ok");
    return mvr::test::stall_window_here(3, [&] {
        EXPECT_TRUE(make_client()->send({HttpMethod::Get, stub.base_url() + "/pace", {}, {}}).ok());
    });
}

// A key and a certificate for 127.0.0.1: self-signed, or signed by the test CA with another name.
struct Cert {
    // Cert owns both pointers. X509_free and EVP_PKEY_free accept null, so a Cert that make_cert
    // left half built still frees what it holds.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Cert() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

void make_cert(Cert& out, const std::string& common_name, const std::string& san, bool signed_by_test_ca) {
    out.key = EVP_EC_gen("P-256");
    out.cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert), 42);
    X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), 3600 * 24);
    X509_set_pubkey(out.cert, out.key);
    X509_NAME* name = X509_get_subject_name(out.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    EVP_PKEY* sign_key = out.key;
    X509* issuer = out.cert;
    X509* ca = nullptr;
    EVP_PKEY* ca_key = nullptr;
    // The test CA and its key are read from test_keys_dir. A failed ASSERT here only returns from
    // make_cert, leaving `out` unsigned.
    if (signed_by_test_ca) {
        auto dir = mvr::test::test_keys_dir();
        FILE* f = std::fopen((dir + "/ca.pem").c_str(), "r");
        ASSERT_NE(f, nullptr);
        ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        f = std::fopen((dir + "/ca.key").c_str(), "r");
        ASSERT_NE(f, nullptr);
        ca_key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        ASSERT_TRUE(ca && ca_key);
        issuer = ca;
        sign_key = ca_key;
    }
    // The issuer name and the extension context must name the real issuer. X509_sign runs last, so
    // the signature covers the name and the subjectAltName.
    X509_set_issuer_name(out.cert, X509_get_subject_name(issuer));
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, out.cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(out.cert, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(out.cert, sign_key, EVP_sha256());
    // Both are null for a self-signed certificate, and freeing null does nothing.
    X509_free(ca);
    EVP_PKEY_free(ca_key);
}

// An HTTPS server on 127.0.0.1 with the given certificate, answering "hello" everywhere.
struct OtherServer {
    httplib::SSLServer server;
    std::thread thread;
    int port = 0;
    // bind_to_any_port picks a free port. The wait loop below keeps a test from sending its first
    // request before the server listens.
    explicit OtherServer(Cert& c) : server(c.cert, c.key) {
        server.Get(".*",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // stop() makes listen_after_bind return, so the join does not hang.
    ~OtherServer() {
        server.stop();
        thread.join();
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/x"; }
};

// Records each variable's earlier value, or its absence, before overwriting it. The destructor
// restores in reverse order, so a variable set twice ends with the value it had first.
struct EnvGuard {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    void set(const std::string& k, const std::string& v) {
        const char* old = std::getenv(k.c_str());
        saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(k.c_str(), v.c_str(), 1);
    }
    ~EnvGuard() {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
};

}  // namespace

TEST(HttpClient, SendsFixedHeadersTokenAndJsonBody) {
    BackendStub stub;
    stub.reply("/probe", 200, R"({"a":1})");
    auto client = make_client();
    HttpRequest req;
    req.method = HttpMethod::Post;
    req.url = stub.base_url() + "/probe";
    req.bearer = "tok";
    req.json_body = R"({"x":"y"})";
    auto res = client->send(req);
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"a":1})");
    auto seen = stub.requests_to("/probe");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("user-agent"), std::string("MVR-Fetchwell/") + mvr::build::kVersion);
    EXPECT_EQ(seen[0].header("accept"), "*/*");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].body, R"({"x":"y"})");
}

// A 500 with a body is a success with that status and an empty body, because on_response refuses
// the head.
TEST(HttpClient, ErrorReplyBodyIsNotRead) {
    BackendStub stub;
    stub.reply("/probe", 500, "secret detail");
    auto res = make_client()->send({HttpMethod::Get, stub.base_url() + "/probe", {}, {}});
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "");
}

// The chain runs /r0 to /r10, /r10 points at /end, and the statuses alternate 302 and 301.
// Starting at /r1 takes ten redirects; starting at /r0 takes eleven, one past the limit.
TEST(HttpClient, FollowsTenRedirectsButNotEleven) {
    BackendStub stub;
    stub.reply("/end", 200, "done");
    for (int i = 0; i < 11; ++i)
        stub.add_redirect("/r" + std::to_string(i), i == 10 ? "/end" : "/r" + std::to_string(i + 1), i % 2 ? 301 : 302);
    auto client = make_client();
    auto ten = client->send({HttpMethod::Get, stub.base_url() + "/r1", {}, {}});
    ASSERT_TRUE(ten.ok()) << ten.error().text();
    EXPECT_EQ(ten->status, 200);
    EXPECT_EQ(ten->body, "done");
    EXPECT_EQ(ten->url, stub.base_url() + "/end");

    // The eleventh redirect is never followed, and the error names the address it would have gone
    // to.
    auto eleven = client->send({HttpMethod::Get, stub.base_url() + "/r0", {}, {}});
    ASSERT_FALSE(eleven.ok());
    EXPECT_EQ(eleven.error().kind(), mvr::AppError::Kind::Network);
    EXPECT_TRUE(eleven.error().text().starts_with("error following redirect for url (")) << eleven.error().text();
}

// A file: address is refused both as a redirect target and as a request of its own. The direct
// case checks only the kind.
TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
    BackendStub stub;
    stub.add_redirect("/to-file", "file:///etc/passwd");
    auto client = make_client();
    auto redirected = client->send({HttpMethod::Get, stub.base_url() + "/to-file", {}, {}});
    ASSERT_FALSE(redirected.ok());
    EXPECT_TRUE(redirected.error().text().starts_with("error following redirect")) << redirected.error().text();
    auto direct = client->send({HttpMethod::Get, "file:///etc/passwd", {}, {}});
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().kind(), mvr::AppError::Kind::Network);
}

// Each entry reaches plain http from https in a different way. Every one must fail, by send() and
// by stream_get(), with a redirect error naming the http address. plain.hits staying 0 shows that
// none of them reached it.
TEST(HttpClient, ARedirectNeverLeadsFromHttpsToHttp) {
    BackendStub stub;
    mvr::test::PlainHttpServer plain;
    stub.reply("/end", 200, "done");
    const struct {
        const char* from;
        int status;
        std::string to;
        const char* why;
    } redirects[] = {
        {"/down", 302, plain.url("/x"), "the plain case"},
        {"/via", 301, "/down", "a first step within https"},
        {"/down-upper", 307, "HTTP://127.0.0.1:" + std::to_string(plain.port) + "/x", "the scheme in capitals"},
        // The library follows every 3xx that names a Location, not only the usual five.
        {"/s300", 300, plain.url("/x"), "Multiple Choices"},
        {"/s305", 305, plain.url("/x"), "Use Proxy"},
        {"/s399", 399, plain.url("/x"), "a status without a name"},
        // ... and skips every blank before the address, not only spaces and tabs.
        {"/vt", 301, "\v" + plain.url("/x"), "a vertical tab before the address"},
        {"/ff", 302, "\f" + plain.url("/x"), "a form feed before the address"},
    };
    for (const auto& r : redirects) stub.add_redirect(r.from, r.to, r.status);
    auto client = make_client();
    for (const auto& redirect : redirects) {
        SCOPED_TRACE(redirect.why);
        const char* from = redirect.from;
        auto r = client->send({HttpMethod::Get, stub.base_url() + from, {}, {}});
        ASSERT_FALSE(r.ok()) << from;
        EXPECT_EQ(r.error().kind(), mvr::AppError::Kind::Network);
        EXPECT_TRUE(r.error().text().starts_with("error following redirect for url (")) << r.error().text();
        // The named address is the http one, so only its port and path ending are checked.
        EXPECT_TRUE(r.error().text().ends_with(std::to_string(plain.port) + "/x)")) << r.error().text();
        mvr::StreamHandlers h;
        h.on_response = [](int, std::optional<std::int64_t>) { return true; };
        h.on_chunk = [](std::string_view) { return true; };
        auto streamed = client->stream_get(stub.base_url() + from, h);
        ASSERT_FALSE(streamed.ok()) << from;
        EXPECT_TRUE(streamed.error().text().starts_with("error following redirect")) << streamed.error().text();
    }
    EXPECT_EQ(plain.hits.load(), 0);

    // Plain http itself, and a redirect from it to https, are no downgrade.
    auto direct = client->send({HttpMethod::Get, plain.url("/x"), {}, {}});
    ASSERT_TRUE(direct.ok()) << direct.error().text();
    EXPECT_EQ(direct->body, "in clear");
    plain.redirect_to = stub.base_url() + "/end";
    auto up = client->send({HttpMethod::Get, plain.url("/up"), {}, {}});
    ASSERT_TRUE(up.ok()) << up.error().text();
    EXPECT_EQ(up->body, "done");
}

// With a bound of 4096, a body of exactly 4096 bytes passes. One byte more fails, as does a padded
// reply of 100 MiB.
TEST(HttpClient, AReplyBodyBeyondTheBoundIsRefused) {
    BackendStub stub;
    mvr::HttpClientOptions o;
    o.max_reply_bytes = 4096;
    auto client = HttpClient::create(o).value();
    const std::string json = R"({"items":[],"next_cursor":null})";
    // The spaces fill the JSON out to exactly 4096 bytes.
    stub.reply("/fits", 200, json + std::string(4096 - json.size(), ' '));
    auto fits = client->send({HttpMethod::Get, stub.base_url() + "/fits", {}, {}});
    ASSERT_TRUE(fits.ok()) << fits.error().text();
    EXPECT_EQ(fits->body.size(), 4096u);

    // Announced too long, or too long without a length: refused once the bound is passed.
    stub.reply("/long", 200, json + std::string(4097 - json.size(), ' '));
    stub.reply_padded("/padded", 200, json, 100 << 20);
    for (const char* path : {"/long", "/padded"}) {
        auto r = client->send({HttpMethod::Get, stub.base_url() + path, {}, {}});
        ASSERT_FALSE(r.ok()) << path;
        // The text uses the bound from the request and the redacted final address.
        EXPECT_EQ(r.error(), mvr::AppError::network("response body larger than 4096 bytes for url (" + stub.base_url() +
                                                    path + ")"));
    }
}

// A redirect that keeps its connection open and sends a body: the library reads that body to
// follow the redirect and never hands it over. However it comes, it ends the request soon: a
// trickle under the speed floor by the floor, one above it and a fast one as soon as the body
// passes what a redirect needs, long before the body would end (the slow ones' bodies grow
// with the window: a third of 4 KiB and of 64 KiB for each second of it).
TEST(HttpClient, ARedirectsOwnBodyEndsTheRequestSoon) {
    using std::chrono::milliseconds;
    BackendStub stub;
    stub.reply("/end", 200, "done");
    // Every bound below is a multiple of this measured window.
    const long window = stall_window_of(stub);
    const auto window_seconds = static_cast<std::size_t>(window);
    auto client = make_client(window);
    const std::string base = stub.base_url();
    struct Case {
        const char* why;
        const char* from;
        std::size_t bytes, piece;
        milliseconds gap;
        mvr::AppError error;
    };
    // Under the floor: 100 bytes a second means 4096·W/3 bytes take about 13.7·W seconds. The
    // speed bound ends it before any head reaches the program, hence a sending error. Above the
    // floor: 512 bytes every 125 ms is 4 KiB/s, so 64 KiB·W/3 bytes would take about 5.3·W
    // seconds. It ends as a redirect error once the body passes what a redirect may carry.
    const Case cases[] = {
        {"100 B/s, under the floor: the body would take 13 windows", "/under", 4096 * window_seconds / 3, 100,
         milliseconds(1000), mvr::AppError::network("error sending request for url (" + base + "/under)")},
        {"4 KiB/s, above the floor: the body would take 5 windows", "/above", (64 << 10) * window_seconds / 3, 512,
         milliseconds(125), mvr::AppError::network("error following redirect for url (" + base + "/above)")},
        {"as fast as the connection goes: 64 MiB", "/fast", 64 << 20, 64 << 10, milliseconds(0),
         mvr::AppError::network("error following redirect for url (" + base + "/fast)")},
    };
    using Timed = std::pair<mvr::Result<bool>, std::chrono::steady_clock::duration>;
    std::vector<std::future<Timed>> runs;
    for (const auto& c : cases) {
        stub.add_redirect_with_body(c.from, "/end", c.bytes, c.piece, c.gap);
        // All three cases run at once on one client. Each thread returns its result reduced to ok
        // or the error, plus the time it took.
        runs.push_back(std::async(std::launch::async, [&client, url = base + c.from] {
            const auto t0 = std::chrono::steady_clock::now();
            auto r = client->send({HttpMethod::Get, url, {}, {}});
            mvr::Result<bool> ok = r.ok() ? mvr::Result<bool>(true) : mvr::Result<bool>(std::move(r).error());
            return Timed{std::move(ok), std::chrono::steady_clock::now() - t0};
        }));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].why);
        auto [r, took] = runs[i].get();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), cases[i].error);
        // Each case must end within three windows and must never reach /end.
        EXPECT_LT(took, std::chrono::seconds(3 * window));
    }
    EXPECT_EQ(stub.count("/end"), 0u);

    // A download follows the same rule.
    mvr::StreamHandlers h;
    h.on_response = [](int, std::optional<std::int64_t>) { return true; };
    h.on_chunk = [](std::string_view) { return true; };
    // stream_get through the /fast redirect ends with the same redirect error.
    auto streamed = client->stream_get(base + "/fast", h);
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error(), cases[2].error);
}

// The reply bound counts every byte received for the request: the bodies of the redirects
// on the way too, though they never reach the program.
TEST(HttpClient, TheReplyBoundCountsTheBodiesOfRedirects) {
    BackendStub stub;
    mvr::HttpClientOptions o;
    o.max_reply_bytes = 4096;
    auto client = HttpClient::create(o).value();
    stub.reply("/end", 200, std::string(3000, ' '));
    stub.add_redirect_with_body("/short", "/end", 1000, 1000, std::chrono::milliseconds(0));
    stub.add_redirect_with_body("/long", "/end", 1200, 1200, std::chrono::milliseconds(0));
    // 1000 bytes of redirect plus 3000 of reply is 4000, within 4096. With 1200 it is 4200, past
    // the bound, which is crossed on the final reply, so the error names /end.
    auto fits = client->send({HttpMethod::Get, stub.base_url() + "/short", {}, {}});
    ASSERT_TRUE(fits.ok()) << fits.error().text();
    EXPECT_EQ(fits->body.size(), 3000u);
    auto over = client->send({HttpMethod::Get, stub.base_url() + "/long", {}, {}});
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(),
              mvr::AppError::network("response body larger than 4096 bytes for url (" + stub.base_url() + "/end)"));
}

TEST(HttpClient, CertificatesAreCheckedAgainstTheBuiltInRoots) {
    // There is more than one built-in root.
    EXPECT_GT(HttpClient::builtin_root_count(), 1);
    auto client = make_client();
    {
        Cert self_signed;
        make_cert(self_signed, "127.0.0.1", "IP:127.0.0.1", false);
        OtherServer other(self_signed);
        // The self-signed server fails the handshake before any head, so the error is a sending
        // error.
        auto res = client->send({HttpMethod::Get, other.url(), {}, {}});
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error().text(), "error sending request for url (" + other.url() + ")");
    }
    {
        Cert wrong_name;
        make_cert(wrong_name, "elsewhere.example", "DNS:elsewhere.example", true);
        OtherServer other(wrong_name);
        // Signed by the test CA but for another host name, so only the name check can refuse it.
        auto res = client->send({HttpMethod::Get, other.url(), {}, {}});
        ASSERT_FALSE(res.ok()) << "a certificate for another host was accepted";
        EXPECT_EQ(res.error().kind(), mvr::AppError::Kind::Network);
    }
    {
        Cert right_name;
        make_cert(right_name, "127.0.0.1", "IP:127.0.0.1", true);
        OtherServer other(right_name);
        // This succeeds, so in this build the test CA is trusted through the built-in list.
        auto res = client->send({HttpMethod::Get, other.url(), {}, {}});
        ASSERT_TRUE(res.ok()) << res.error().text();
        EXPECT_EQ(res->body, "hello");
    }
}

// Roots given in memory are read once, when the core is built: text without a certificate,
// or a certificate that does not read, fails the build instead of every later transfer.
TEST(TransferCore, RootsInMemoryAreReadWhenTheCoreIsBuilt) {
    // The test CA's PEM text, read whole.
    std::ifstream in(mvr::test::test_keys_dir() + "/ca.pem");
    const std::string ca((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_NE(ca.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    std::string broken = ca;
    // Writes '*' ten bytes after the first newline, inside the base64 data, so the certificate no
    // longer decodes.
    broken[broken.find('\n') + 10] = '*';
    // Text without a certificate, and a certificate that does not decode, must both make create()
    // return null.
    for (const std::string& pem : {std::string("no certificate here\n"), broken}) {
        mvr::TransferOptions o;
        o.trust.pem = pem;
        EXPECT_EQ(mvr::TransferCore::create(o), nullptr) << pem.substr(0, 40);
    }

    BackendStub stub;
    stub.reply("/probe", 200, "ok");
    mvr::TransferOptions o;
    o.trust.pem = ca;
    o.pool_connections = true;
    auto core = mvr::TransferCore::create(o);
    ASSERT_NE(core, nullptr);
    std::string body;
    mvr::StreamHandlers h;
    h.on_chunk = [&](std::string_view chunk) {
        body.append(chunk);
        return true;
    };
    // Three transfers on one pooling core must share one connection, as the count at the end
    // checks.
    for (int i = 0; i < 3; ++i) {
        body.clear();
        const auto out = core->perform({mvr::HttpMethod::Get, stub.base_url() + "/probe", {}, {}, 0}, h);
        EXPECT_EQ(out.end, mvr::TransferEnd::Complete) << out.error_text;
        EXPECT_EQ(body, "ok");
    }
    EXPECT_EQ(stub.connections(), 1u);
    Cert self_signed;
    make_cert(self_signed, "127.0.0.1", "IP:127.0.0.1", false);
    OtherServer other(self_signed);
    // A core that trusts only the test CA rejects the self-signed server as Failed.
    EXPECT_EQ(core->perform({mvr::HttpMethod::Get, other.url(), {}, {}, 0}, h).end, mvr::TransferEnd::Failed);
}

// Four requests, from the main thread and from two other threads, must all go over one connection.
TEST(HttpClient, ConnectionsArePooledAcrossThreads) {
    BackendStub stub;
    stub.reply("/probe", 200, "{}");
    auto client = make_client();
    auto one = [&] {
        auto r = client->send({HttpMethod::Get, stub.base_url() + "/probe", {}, {}});
        EXPECT_TRUE(r.ok());
    };
    one();
    std::thread(one).join();
    std::thread(one).join();
    one();
    EXPECT_EQ(stub.count("/probe"), 4u);
    EXPECT_EQ(stub.connections(), 1u);
}

// Transfers take turns on kept handles: nothing of one request reaches the next, from
// threads at once too, and a transfer cut short leaves its handle fit for the next one.
TEST(HttpClient, EachRequestCarriesOnlyItsOwnSettings) {
    BackendStub stub;
    stub.reply("/probe", 200, "{}");
    stub.reply("/big", 200, std::string(8192, 'x'));
    mvr::HttpClientOptions o;
    o.max_reply_bytes = 4096;
    auto client = HttpClient::create(o).value();
    // The POST with a token and a body comes first. Then /big (8192 bytes against a bound of 4096)
    // is cut short. The plain GET that follows must carry none of the POST's authorization,
    // content type or body.
    HttpRequest post{HttpMethod::Post, stub.base_url() + "/probe", "tok", R"({"x":1})"};
    ASSERT_TRUE(client->send(post).ok());
    ASSERT_FALSE(client->send({HttpMethod::Get, stub.base_url() + "/big", {}, {}}).ok());
    ASSERT_TRUE(client->send({HttpMethod::Get, stub.base_url() + "/probe", {}, {}}).ok());
    auto seen = stub.requests_to("/probe");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].header("authorization"), "");
    EXPECT_EQ(seen[1].header("content-type"), "");
    EXPECT_EQ(seen[1].body, "");

    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                HttpRequest r{HttpMethod::Get, stub.base_url() + "/probe", std::nullopt, std::nullopt};
                // Even rounds POST with the token "t" plus the thread number, and odd rounds GET
                // with nothing. Six threads times ten rounds gives the expected 60.
                if (i % 2 == 0) r = {HttpMethod::Post, stub.base_url() + "/probe", "t" + std::to_string(t), "{}"};
                auto res = client->send(r);
                if (res.ok() && res->status == 200 && res->body == "{}") ++good;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 60);
    // In every /probe request the stub saw, the first POST included, an authorization header
    // appears exactly when the method is POST.
    for (const auto& r : stub.requests_to("/probe"))
        EXPECT_EQ(r.method == "POST", !r.header("authorization").empty())
            << r.method << " " << r.header("authorization");
}

TEST(HttpClient, StreamsBodiesAndLetsTheHandlerStop) {
    BackendStub stub;
    std::string content(300000, '\0');
    // Byte i is i·7 modulo 256, so the content is not uniform and a misplaced chunk would show.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    auto url = stub.host_file("big.bin", content);
    auto client = make_client();

    std::string got;
    int status = 0;
    std::optional<std::int64_t> length;
    mvr::StreamHandlers h;
    h.on_response = [&](int s, std::optional<std::int64_t> l) {
        status = s;
        length = l;
        return true;
    };
    h.on_chunk = [&](std::string_view c) {
        got.append(c);
        return true;
    };
    auto out = client->stream_get(url, h);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out->status, 200);
    EXPECT_FALSE(out->stopped_by_handler);
    // on_response receives the announced length, which equals the file size.
    EXPECT_EQ(length, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(got, content);

    size_t chunks = 0;
    // The first chunk returns 1<2, true. The second returns 2<2, false, so the transfer stops
    // after exactly two chunks and still succeeds.
    h.on_chunk = [&](std::string_view) { return ++chunks < 2; };
    out = client->stream_get(url, h);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->stopped_by_handler);
    EXPECT_EQ(chunks, 2u);

    // A reply refused at its head: nothing of the body reaches the handler.
    stub.set_file_fault("big.bin", FileFault::NotFound);
    chunks = 0;
    h.on_response = [&](int s, std::optional<std::int64_t>) {
        status = s;
        return s == 200;
    };
    // A 404 refused at its head is a success with that status and stopped_by_handler set, and no
    // chunk reaches the handler.
    out = client->stream_get(url, h);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->status, 404);
    EXPECT_TRUE(out->stopped_by_handler);
    EXPECT_EQ(chunks, 0u);
}

TEST(HttpClient, BrokenAndStalledBodiesFailAsNetwork) {
    BackendStub stub;
    const long window = stall_window_of(stub);
    const auto window_seconds = static_cast<std::size_t>(window);
    auto client = make_client(window);
    mvr::StreamHandlers h;
    h.on_response = [](int, std::optional<std::int64_t>) { return true; };
    h.on_chunk = [](std::string_view) { return true; };

    // The connection resets after the head, so the error is the body phrase.
    auto reset = stub.host_file("reset.bin", std::string(100000, 'r'), FileFault::ResetMidBody);
    auto out = client->stream_get(reset, h);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text(), "request or response body error for url (" + reset + ")");

    // The stalled body must end within ten windows.
    auto stalled = stub.host_file("stall.bin", std::string(100000, 's'), FileFault::Stall);
    auto start = std::chrono::steady_clock::now();
    out = client->stream_get(stalled, h);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), mvr::AppError::Kind::Network);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10 * window));

    // A reply whose head never comes.
    stub.hold("/silent");
    auto silent = client->send({HttpMethod::Get, stub.base_url() + "/silent", {}, {}});
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().text(), "error sending request for url (" + stub.base_url() + "/silent)");
    stub.release_held();

    // A trickle (a byte every 300 ms, three windows long) moves, but far under the speed
    // bound: cut off too.
    auto trickle = stub.host_file("trickle.bin", std::string(10 * window_seconds, 't'), FileFault::Trickle);
    start = std::chrono::steady_clock::now();
    out = client->stream_get(trickle, h);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind(), mvr::AppError::Kind::Network);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2 * window));

    // Above the speed bound: not cut off, though the body (a byte per 50 ms, with the speed
    // bound lowered under it) outlasts the bound's time by a third.
    auto patient = make_client(window, /*stall_bytes_per_second=*/5);
    std::string slow_body;
    for (std::size_t i = 0; i < 80 * window_seconds / 3; ++i) slow_body += static_cast<char>('a' + i % 26);
    auto slow = stub.host_file("slow.bin", slow_body, FileFault::Slow);
    std::string got;
    h.on_chunk = [&](std::string_view c) {
        got.append(c);
        return true;
    };
    out = patient->stream_get(slow, h);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(got, slow_body);
    stub.release_stalled();
}

// A reply sent in bursts, 6 KiB every 6.5 s under a bound of 1 KiB/s over 7 s: each burst
// lifts the speed of the last few seconds over the bound, but no 7 s of the reply hold
// 7 KiB. A page, a sign-in and a download alike end once the first such window is over,
// long before the body would be complete (about 20 s).
TEST(HttpClient, BurstsUnderTheSpeedBoundAreCutOff) {
    BackendStub stub;
    auto client = make_client(/*stall_seconds=*/7);
    const std::string json = R"({"items":[],"next_cursor":null})";
    // 24 KiB sent in 6 KiB bursts 6.5 s apart makes four bursts, the last at 19.5 s, which is the
    // "about 20 s" above.
    const std::string body = json + std::string(24 * 1024 - json.size(), ' ');
    for (const char* path : {"/integrations/outbound/jobs/mirror", "/auth/login", "/files/burst.bin"})
        stub.reply_in_bursts(path, 200, body, 6 * 1024, std::chrono::milliseconds(6500));
    const std::string page = stub.api_base() + "/integrations/outbound/jobs/mirror";
    const std::string login = stub.api_base() + "/auth/login";
    const std::string file = stub.base_url() + "/files/burst.bin";
    using Timed = std::pair<mvr::Result<bool>, std::chrono::steady_clock::duration>;
    auto timed = [](auto f) {
        return std::async(std::launch::async, [f] {
            const auto t0 = std::chrono::steady_clock::now();
            mvr::Result<bool> r = f();
            return Timed{std::move(r), std::chrono::steady_clock::now() - t0};
        });
    };
    auto as_bool = [](auto r) -> mvr::Result<bool> {
        if (!r.ok()) return std::move(r).error();
        return true;
    };
    std::future<Timed> runs[] = {
        timed([&] {
            // The three kinds of request run at once on one client: a page with a token, a sign-in
            // POST, and a download.
            return as_bool(client->send({HttpMethod::Get, page, "tok", {}}));
        }),
        timed([&] {
            return as_bool(client->send({HttpMethod::Post, login, {}, R"({"email":"a","password":"b"})"}));
        }),
        timed([&] {
            mvr::StreamHandlers h;
            h.on_response = [](int, std::optional<std::int64_t>) { return true; };
            h.on_chunk = [](std::string_view) { return true; };
            return as_bool(client->stream_get(file, h));
        }),
    };
    const std::string urls[] = {page, login, file};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(urls[i]);
        auto [r, took] = runs[i].get();
        ASSERT_FALSE(r.ok());
        // A head arrives before the cut, so each ends as a body error, between 7 and 11 seconds.
        EXPECT_EQ(r.error(), mvr::AppError::network("request or response body error for url (" + urls[i] + ")"));
        EXPECT_GE(took, std::chrono::seconds(7));
        EXPECT_LT(took, std::chrono::seconds(11));
    }
}

TEST(HttpClient, ProxyFromUpperCaseVariableAndNoProxy) {
    BackendStub stub;
    stub.reply("/probe", 200, "{}");
    // A proxy address where nothing listens: a request through it cannot succeed.
    int dead_port = 0;
    {
        // A port is bound and then closed without listening, so a connection to it is refused.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        dead_port = ntohs(a.sin_port);
        close(fd);
    }
    EnvGuard env;
    // The upper-case HTTPS_PROXY sends the stub's https request to the dead port. The request
    // fails, and the stub sees nothing.
    env.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(dead_port));
    auto proxied = make_client()->send({HttpMethod::Get, stub.base_url() + "/probe", {}, {}});
    ASSERT_FALSE(proxied.ok());
    EXPECT_EQ(stub.count("/probe"), 0u);

    env.set("no_proxy", "127.0.0.1");
    auto direct = make_client()->send({HttpMethod::Get, stub.base_url() + "/probe", {}, {}});
    EXPECT_TRUE(direct.ok()) << direct.error().text();
}
