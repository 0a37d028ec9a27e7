#pragma once
// A stand-in for the Mevrano backend and the file hosts: a real HTTPS server on 127.0.0.1
// (a free port), with the certificate of the test CA from $MVR_TEST_KEYS (server.pem,
// server.key). Test builds put that CA into the program's built-in root certificates, so
// the real HTTP client talks to it unchanged; give its api_base() to the AppState.
//
// What it serves, under api_base() = base_url() + "/api/v1":
//   POST /auth/login     {email,password} -> {step,access_token,expires_in,refresh_token};
//                        401 for an unknown user or a wrong password.
//   POST /auth/refresh   {refresh_token} -> {access_token,expires_in,refresh_token}; the
//                        token sent is used up (rotation); 401 for an unknown/used token.
//   GET  /auth/me        bearer -> {email,nome,tenant_id,tenant_slug}; 401 without a valid token.
//   GET  /integrations/outbound/jobs/mirror     bearer, ?target&days&cursor -> a page set
//   GET  /integrations/outbound/outputs/mirror  with set_*_page (by incoming cursor).
// and under base_url():
//   GET  /files/<name>   hosted bytes (no token needed), with optional faults.
//   any  <path>          a redirect added with add_redirect or add_redirect_with_body.
// Every request is recorded (method, path, query, headers, body) for the test to inspect.
// Fault switches: fail()/reply() on any path, expire_access_tokens(), revoke_refresh_tokens(),
// and per-file FileFault. All methods are safe to call while requests are being served.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace mvr::test {

struct StubUser {
    std::string email;
    std::string password;
    std::optional<std::string> nome;
    std::optional<std::string> tenant_id;  // UUID text as the backend sends it
    std::optional<std::string> tenant_slug;
};

struct StubRequest {
    std::string method;
    std::string path;                            // without the query
    std::string query;                           // the raw query text after "?", empty when none
    std::map<std::string, std::string> params;   // the query decoded
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

enum class FileFault {
    None,
    ResetMidBody,        // half the bytes, then the connection is dropped
    WrongSize,           // a complete reply holding only the first half of the bytes
    WrongDigest,         // a complete reply of the right size with other bytes
    Stall,               // half the bytes, then silence until release_stalled() or the stub stops
    Slow,                // every byte, one at a time, 50 ms apart
    Trickle,             // every byte, one at a time, 300 ms apart: far under any real link's speed
    ServerError,         // 500
    ServerErrorMidBody,  // 500 with half the bytes as its body, then the connection is dropped
    NotFound,            // 404
};

class BackendStub {
public:
    BackendStub();  // starts serving; throws when the keys or the port are missing
    ~BackendStub();
    BackendStub(const BackendStub&) = delete;
    BackendStub& operator=(const BackendStub&) = delete;

    std::string base_url() const;  // "https://127.0.0.1:<port>"
    std::string api_base() const;  // base_url() + "/api/v1"
    int port() const;

    // --- accounts and tokens
    void add_user(StubUser user);
    // The `step` of every sign-in reply ("ok" by default).
    void set_login_step(std::string step);
    // `expires_in` of sign-in and refresh replies (3600 by default); nullopt leaves it out
    // of the sign-in reply (the refresh reply then says 0).
    void set_expires_in(std::optional<std::int64_t> seconds);
    // Every access token handed out so far is refused from now on.
    void expire_access_tokens();
    // Every refresh token handed out so far is refused from now on.
    void revoke_refresh_tokens();
    // A valid refresh token for the user, as an earlier sign-in would have left it.
    std::string issue_refresh_token(const std::string& email);
    // A valid access token for the user.
    std::string issue_access_token(const std::string& email);
    // Number of refresh tokens used successfully.
    int refresh_count() const;

    // --- faults on any path (API paths relative to api_base(), e.g. "/auth/refresh";
    // others as served, e.g. "/files/a.stl"). times < 0: every request.
    void fail(const std::string& path, int status, int times = -1);
    void reply(const std::string& path, int status, std::string body, int times = -1);
    // `body` followed by `blanks` spaces, sent in pieces with no length announced.
    void reply_padded(const std::string& path, int status, std::string body, std::size_t blanks, int times = -1);
    // `body` (its length announced) in bursts of `burst` bytes, `gap` apart: a trickle that
    // a few seconds' average of its speed does not see.
    void reply_in_bursts(const std::string& path, int status, std::string body, std::size_t burst,
                         std::chrono::milliseconds gap, int times = -1);
    void clear_faults();
    // The next `times` requests to `path` wait (before any answer) until release_held().
    void hold(const std::string& path, int times = 1);
    void release_held();
    // Requests waiting in hold() right now.
    std::size_t held() const;

    // --- mirrors: the page answered for an incoming cursor (nullopt: the first page).
    void set_jobs_page(std::optional<std::string> cursor, nlohmann::json items, std::optional<std::string> next_cursor);
    void set_outputs_page(std::optional<std::string> cursor, nlohmann::json items,
                          std::optional<std::string> next_cursor);
    // A hostile backend: a cursor without a page of its own answers an empty page that
    // names a new cursor, on both mirrors. The chain ends after 1000 such pages, so that a
    // loop without a bound of its own fails its test instead of hanging it.
    void set_endless_cursors(bool on);
    // Jobs pages made when asked for instead of held: the page for cursor "gen-<n>" (n from
    // 1 to `pages`) holds make_items(n) and names "gen-<n+1>", the last one no cursor. A page
    // set with set_jobs_page that names "gen-1" leads into them. For pages too large to
    // keep many of (a hostile backend's multi-megabyte texts).
    void set_generated_jobs_pages(int pages, std::function<nlohmann::json(int)> make_items);

    // --- file hosting: answers the file's URL (base_url() + "/files/" + name).
    std::string host_file(const std::string& name, std::string content, FileFault fault = FileFault::None,
                          int fault_times = -1);
    void set_file_fault(const std::string& name, FileFault fault, int fault_times = -1);
    void release_stalled();
    // A request to `from` (a full path under base_url(), e.g. "/api/v1/auth/me") answers
    // `status` with Location `to`, both as given: any status (300, 305, 399 as well) and any
    // bytes before the address (a vertical tab or form feed, say).
    void add_redirect(const std::string& from, const std::string& to, int status = 302);
    // A hostile redirect: a request to `from` answers 302 with Location `to` and then a body
    // of `body_bytes` bytes, chunked with no length announced, `piece` bytes every `gap`, on
    // a connection kept open. A client that follows the redirect reads that body to reuse the
    // connection, for as long as it lasts, without handing it over.
    void add_redirect_with_body(const std::string& from, const std::string& to, std::size_t body_bytes,
                                std::size_t piece, std::chrono::milliseconds gap);

    // --- what happened
    std::vector<StubRequest> requests() const;
    std::vector<StubRequest> requests_to(const std::string& path) const;  // same path rules as fail()
    std::size_t count(const std::string& path) const;
    void clear_requests();
    // TCP connections accepted so far (shows connection reuse).
    std::size_t connections() const;

    // --- helpers for building mirror items
    static std::string sha256_hex(const std::string& bytes);
    // A jobs-mirror item of kind "stl" for a hosted file; fields can be changed afterwards.
    nlohmann::json job_item(const std::string& file_id, const std::string& job_id, const std::string& codice,
                            const std::string& filename, const std::string& content) const;

    struct State;

private:
    std::shared_ptr<State> s_;
};

// The folder of the test keys ($MVR_TEST_KEYS).
std::string test_keys_dir();

}  // namespace mvr::test
