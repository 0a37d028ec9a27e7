/*
 * Tests the API client against a local backend stub that records each request it receives. The
 * checks cover the query and status-text helpers, the bodies and headers sent for sign-in, refresh
 * and the user query, cursor paging on both mirrors, status-to-error mapping, bodies that fail to
 * decode, the reply size bound, redirects, and an unreachable backend. Before each test the
 * ApiTest fixture registers one user and issues that user an access token.
 */
#include "api/api_client.h"

#include <gtest/gtest.h>

#include "support/backend_stub.h"

using mvr::AppError;
using mvr::test::BackendStub;
using K = AppError::Kind;

namespace {

// Members start in declaration order, so `stub` exists before `base` reads its address.
struct ApiTest : ::testing::Test {
    BackendStub stub;
    std::shared_ptr<mvr::HttpClient> client = mvr::HttpClient::create().value();
    std::string base = stub.api_base();
    std::string token;
    void SetUp() override {
        // The password holds a quote, a backslash, a space and a non-ASCII letter to exercise JSON
        // escaping. The tenant id is upper case so the user query can show it coming back in lower
        // case.
        stub.add_user({"anna@lab.it", "pw \"\\ è", "Anna", "0F5E4F0C-3A43-4E8F-9C39-1A2B3C4D5E6F", "lab-anna"});
        token = stub.issue_access_token("anna@lab.it");
    }
};

}  // namespace

TEST(ApiQuery, FormEncoding) {
    const std::pair<const char*, const char*> cases[] = {
        {"abcXYZ019*-._", "abcXYZ019*-._"},
        {"a+b/c=d", "a%2Bb%2Fc%3Dd"},
        {"two words", "two+words"},
        {"é&?%", "%C3%A9%26%3F%25"},
        {"", ""},
    };
    // On a failure the input is printed, which tells which case broke.
    for (auto [in, out] : cases) EXPECT_EQ(mvr::form_urlencode(in), out) << in;
    EXPECT_EQ(mvr::mirror_query(30, std::nullopt), "?target=desktop_fetchwell&days=30");
    EXPECT_EQ(mvr::mirror_query(30, std::string("x+/=")), "?target=desktop_fetchwell&days=30&cursor=x%2B%2F%3D");
    // An empty cursor differs from an absent one: it still adds "&cursor=".
    EXPECT_EQ(mvr::mirror_query(std::nullopt, std::string("")), "?target=desktop_fetchwell&cursor=");
    EXPECT_EQ(mvr::http_status_text(422), "422 Unprocessable Entity");
    EXPECT_EQ(mvr::http_status_text(425), "425 Too Early");
    EXPECT_EQ(mvr::http_status_text(203), "203 Non Authoritative Information");
    // 599 has no reason phrase, so the placeholder text is used.
    EXPECT_EQ(mvr::http_status_text(599), "599 <unknown status code>");
}

TEST_F(ApiTest, SignInRefreshAndUserQuery) {
    auto login = mvr::post_login(*client, base, "anna@lab.it", "pw \"\\ è");
    ASSERT_TRUE(login.ok()) << login.error().text();
    EXPECT_EQ(login->step, "ok");
    ASSERT_TRUE(login->access_token && login->refresh_token);
    EXPECT_EQ(login->expires_in, 3600);
    auto sent = stub.requests_to("/auth/login");
    ASSERT_EQ(sent.size(), 1u);
    // JSON escapes the quote and the backslash but leaves "è" as its UTF-8 bytes.
    EXPECT_EQ(sent[0].body, R"({"email":"anna@lab.it","password":"pw \"\\ è"})");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    // Sign-in must send no authorization header at all.
    EXPECT_EQ(sent[0].header("authorization"), "");

    auto refreshed = mvr::refresh_tokens(*client, base, *login->refresh_token);
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().text();
    // The refresh body is exactly one member holding the token as received.
    EXPECT_EQ(stub.requests_to("/auth/refresh")[0].body, "{\"refresh_token\":\"" + *login->refresh_token + "\"}");

    auto me = mvr::fetch_me(*client, base, refreshed->access_token);
    ASSERT_TRUE(me.ok()) << me.error().text();
    EXPECT_EQ(me->email, "anna@lab.it");
    EXPECT_EQ(me->nome, "Anna");
    ASSERT_TRUE(me->tenant_id.has_value());
    // The tenant id was registered in upper case and is compared in lower-case canonical form.
    EXPECT_EQ(me->tenant_id->to_string(), "0f5e4f0c-3a43-4e8f-9c39-1a2b3c4d5e6f");
    EXPECT_EQ(stub.requests_to("/auth/me")[0].header("authorization"), "Bearer " + refreshed->access_token);
}

TEST_F(ApiTest, MirrorPagesCarryWindowAndCursor) {
    auto item = stub.job_item("11111111-2222-3333-4444-555555555555", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "J-1",
                              "a.stl", "abc");
    // The first page (no cursor) holds one item and hands out cursor "c+/=1". The page stored
    // under that cursor is empty and has no next cursor, which ends paging.
    stub.set_jobs_page(std::nullopt, nlohmann::json::array({item}), "c+/=1");
    stub.set_jobs_page("c+/=1", nlohmann::json::array(), std::nullopt);

    auto first = mvr::fetch_jobs_mirror_page(*client, base, 30, token, std::nullopt);
    ASSERT_TRUE(first.ok()) << first.error().text();
    ASSERT_EQ(first->items.size(), 1u);
    EXPECT_EQ(first->items[0].filename, "a.stl");
    // The cursor comes back as the stub's raw text; it is encoded only when put in the query.
    EXPECT_EQ(first->next_cursor, "c+/=1");
    auto second = mvr::fetch_jobs_mirror_page(*client, base, 30, token, first->next_cursor);
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_TRUE(second->items.empty());
    EXPECT_FALSE(second->next_cursor.has_value());
    // No day window and no cursor, so the query carries only the target.
    auto history = mvr::fetch_outputs_mirror_page(*client, base, std::nullopt, token, std::nullopt);
    ASSERT_TRUE(history.ok()) << history.error().text();

    auto jobs = stub.requests_to("/integrations/outbound/jobs/mirror");
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].query, "target=desktop_fetchwell&days=30");
    // The cursor's "+", "/" and "=" are percent-encoded, so the stub decodes back the very text it
    // handed out.
    EXPECT_EQ(jobs[1].query, "target=desktop_fetchwell&days=30&cursor=c%2B%2F%3D1");
    EXPECT_EQ(jobs[0].header("authorization"), "Bearer " + token);
    EXPECT_EQ(stub.requests_to("/integrations/outbound/outputs/mirror")[0].query, "target=desktop_fetchwell");
}

TEST_F(ApiTest, StatusesMapToErrors) {
    struct Case {
        const char* path;
        int status;
        K kind;
        const char* text;
    };
    // Each case is the path, the forced status, the expected error kind and its text. Unauthorized
    // and InvalidCredentials carry an empty text.
    const Case cases[] = {
        {"/auth/login", 401, K::InvalidCredentials, ""},
        {"/auth/login", 403, K::InvalidCredentials, ""},
        {"/auth/login", 599, K::Backend, "login HTTP 599 <unknown status code>"},
        {"/auth/refresh", 401, K::Unauthorized, ""},
        {"/auth/refresh", 500, K::Backend, "refresh HTTP 500 Internal Server Error"},
        {"/auth/me", 403, K::Unauthorized, ""},
        {"/auth/me", 500, K::Backend, "me HTTP 500 Internal Server Error"},
        {"/integrations/outbound/jobs/mirror", 403, K::Unauthorized, ""},
        {"/integrations/outbound/jobs/mirror", 404, K::Backend, "mirror HTTP 404 Not Found"},
        {"/integrations/outbound/outputs/mirror", 401, K::Unauthorized, ""},
        {"/integrations/outbound/outputs/mirror", 502, K::Backend, "outputs/mirror HTTP 502 Bad Gateway"},
        {"/integrations/outbound/outputs/mirror", 304, K::Backend, "outputs/mirror HTTP 304 Not Modified"},
    };
    // `pick` is generic because each endpoint returns a different record type. It reduces every
    // Result to an optional error.
    auto call = [&](const std::string& path) -> std::optional<AppError> {
        auto pick = [](auto r) -> std::optional<AppError> {
            if (r.ok()) return std::nullopt;
            return r.error();
        };
        if (path == "/auth/login") return pick(mvr::post_login(*client, base, "anna@lab.it", "pw \"\\ è"));
        if (path == "/auth/refresh") return pick(mvr::refresh_tokens(*client, base, "rt"));
        if (path == "/auth/me") return pick(mvr::fetch_me(*client, base, token));
        if (path == "/integrations/outbound/jobs/mirror")
            return pick(mvr::fetch_jobs_mirror_page(*client, base, 1, token, std::nullopt));
        return pick(mvr::fetch_outputs_mirror_page(*client, base, 1, token, std::nullopt));
    };
    for (const auto& c : cases) {
        // The body is valid JSON for the login record, so the failure can come only from the
        // status.
        stub.reply(c.path, c.status, R"({"step":"ok"})");
        auto err = call(c.path);
        ASSERT_TRUE(err.has_value()) << c.path << " " << c.status;
        EXPECT_EQ(err->kind(), c.kind) << c.path << " " << c.status;
        EXPECT_EQ(err->text(), c.text) << c.path << " " << c.status;
        // Removes the forced reply so the next case starts without it.
        stub.clear_faults();
    }
}

TEST_F(ApiTest, BodiesThatAreNotTheRecordFailAsDecoding) {
    // Cases: empty body, JSON null, 204 with no body, text after the object, and an object without
    // the required email. Each is 2xx, so each is read and fails the same way.
    const std::pair<int, const char*> cases[] = {
        {200, ""}, {200, "null"}, {204, ""}, {200, R"({"email":"x@y"} trailing)"}, {200, R"({"nome":"no email"})"}};
    for (auto [status, body] : cases) {
        stub.reply("/auth/me", status, body);
        auto me = mvr::fetch_me(*client, base, token);
        ASSERT_FALSE(me.ok()) << status << " " << body;
        EXPECT_EQ(me.error(), AppError::network("error decoding response body")) << status << " " << body;
    }
    // One item of an unknown kind fails the whole page.
    auto item = stub.job_item("11111111-2222-3333-4444-555555555555", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "J-1",
                              "a.stl", "abc");
    auto bad = item;
    // This copy differs from the good item only in its kind, which is not an accepted value. The
    // whole page is refused rather than returned with one item.
    bad["kind"] = "STL";
    stub.set_jobs_page(std::nullopt, nlohmann::json::array({item, bad}), std::nullopt);
    auto page = mvr::fetch_jobs_mirror_page(*client, base, 1, token, std::nullopt);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().text(), "error decoding response body");
}

// A 2xx reply padded far beyond any real page (valid JSON, then blanks without end) is
// refused at the bound, for every endpoint, instead of being held in memory.
TEST_F(ApiTest, RepliesBeyondTheBoundAreRefusedUnread) {
    mvr::HttpClientOptions o;
    // 64 KiB is 65536 bytes, the number that appears in the expected error text.
    o.max_reply_bytes = 64 * 1024;
    auto bounded = mvr::HttpClient::create(o).value();
    // 64 << 20 is 67108864 blanks, 1024 times the bound.
    const std::size_t blanks = std::size_t{64} << 20;  // never sent whole: the bound cuts it
    const auto expect_refused = [&](const auto& r, const std::string& path) {
        ASSERT_FALSE(r.ok()) << path;
        // The refusal names the bound and the full address, without a query.
        EXPECT_EQ(r.error(), AppError::network("response body larger than 65536 bytes for url (" + base + path + ")"));
    };
    stub.reply_padded("/auth/login", 200, R"({"step":"ok","access_token":"a","expires_in":5,"refresh_token":"r"})",
                      blanks);
    expect_refused(mvr::post_login(*bounded, base, "anna@lab.it", "x"), "/auth/login");
    stub.reply_padded("/auth/refresh", 200, R"({"access_token":"a","expires_in":5,"refresh_token":"r"})", blanks);
    expect_refused(mvr::refresh_tokens(*bounded, base, "r"), "/auth/refresh");
    stub.reply_padded("/auth/me", 200, R"({"email":"anna@lab.it"})", blanks);
    expect_refused(mvr::fetch_me(*bounded, base, token), "/auth/me");
    for (const char* path : {"/integrations/outbound/jobs/mirror", "/integrations/outbound/outputs/mirror"})
        stub.reply_padded(path, 200, R"({"items":[],"next_cursor":null})", blanks);
    expect_refused(mvr::fetch_jobs_mirror_page(*bounded, base, std::nullopt, token, std::nullopt),
                   "/integrations/outbound/jobs/mirror");
    expect_refused(mvr::fetch_outputs_mirror_page(*bounded, base, std::nullopt, token, std::nullopt),
                   "/integrations/outbound/outputs/mirror");
}

TEST_F(ApiTest, RedirectsAreFollowedAndOnlyTheFinalStatusCounts) {
    // Two hops, 301 then 302, before the final reply.
    stub.add_redirect("/api/v1/auth/me", "/moved/me", 301);
    stub.add_redirect("/moved/me", "/moved/me2", 302);
    stub.reply("/moved/me2", 200, R"({"email":"anna@lab.it"})");
    auto me = mvr::fetch_me(*client, base, token);
    ASSERT_TRUE(me.ok()) << me.error().text();
    EXPECT_EQ(me->email, "anna@lab.it");
    // The same chain now ends in 500. The error comes from the last hop but keeps the endpoint's
    // label "me".
    stub.reply("/moved/me2", 500, "");
    me = mvr::fetch_me(*client, base, token);
    ASSERT_FALSE(me.ok());
    EXPECT_EQ(me.error().text(), "me HTTP 500 Internal Server Error");
}

TEST(ApiTransport, UnreachableBackendIsNetworkWithTheAddress) {
    std::string base;
    {
        // When this scope ends the stub's port closes, while `base` keeps its address.
        BackendStub gone;  // a port that was just in use and is closed now
        base = gone.api_base();
    }
    auto client = mvr::HttpClient::create().value();
    auto login = mvr::post_login(*client, base, "a@b", "c");
    ASSERT_FALSE(login.ok());
    EXPECT_EQ(login.error(), AppError::network("error sending request for url (" + base + "/auth/login)"));
    auto page = mvr::fetch_jobs_mirror_page(*client, base, 3, "t", std::string("secret-cursor"));
    ASSERT_FALSE(page.ok());
    // The error text ends at the path, so the query and the cursor inside it do not appear in the
    // message.
    EXPECT_EQ(page.error().text(), "error sending request for url (" + base + "/integrations/outbound/jobs/mirror)");
}
