#include "support/backend_stub.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/sha256_hex.h"

namespace mvr::test {

// Throws when the variable is unset or empty; there is no fallback folder, so a stub cannot be
// built without it.
std::string test_keys_dir() {
    const char* dir = std::getenv("MVR_TEST_KEYS");
    if (!dir || !*dir) throw std::runtime_error("MVR_TEST_KEYS is not set (the folder of the test CA and server keys)");
    return dir;
}

namespace {
// API routes start with this; full_path adds it to the short forms that tests pass.
const std::string kApiPrefix = "/api/v1";

// A canned answer for one full path, applied by the wrapper before the route's handler. times
// counts the answers left: -1 answers every request, a positive count drops by one per use, and 0
// switches the fault off so the route answers normally again. With no body, the answer is the
// status alone.
struct Fault {
    int status = 0;
    std::optional<std::string> body;
    int times = -1;
    std::size_t padding = 0;  // blanks after the body, sent chunked
    std::size_t burst = 0;    // the body in pieces of this size, `gap` apart
    std::chrono::milliseconds gap{0};
};

// Keyed by the request path exactly as given to add_redirect, not passed through full_path; a
// body_bytes of 0 sends only the status and Location.
struct Redirect {
    int status = 302;
    std::string to;
    std::size_t body_bytes = 0;  // a body of this many bytes, in pieces of `piece`, `gap` apart
    std::size_t piece = 0;
    std::chrono::milliseconds gap{0};
};

// One page of a mirror listing; a missing next_cursor goes out as JSON null, which marks the last
// page.
struct Page {
    nlohmann::json items;
    std::optional<std::string> next_cursor;
};

// fault_times follows the same rule as Fault::times: -1 applies the fault forever, a positive
// count is used up per request, and at 0 the file is served whole.
struct HostedFile {
    std::string content;
    FileFault fault = FileFault::None;
    int fault_times = -1;
};

std::string page_json(const Page& p) {
    nlohmann::json j;
    j["items"] = p.items;
    j["next_cursor"] = p.next_cursor ? nlohmann::json(*p.next_cursor) : nlohmann::json(nullptr);
    return j.dump();
}

// An absent cursor gives "first"; a present one gives "c:" plus the cursor. An empty cursor that
// is present ("c:") therefore stays distinct from none, and the string is ignored when has is
// false.
std::string key_of(const std::string& cursor_or_empty, bool has) { return has ? "c:" + cursor_or_empty : "first"; }
}  // namespace

// The handlers reach this through a raw pointer; it lives as long as the BackendStub, whose
// destructor joins the server thread before releasing it.
struct BackendStub::State {
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;

    // Guards every field below except connections, which is atomic.
    mutable std::mutex m;
    // Waited on by held requests (hold_release or stopping) and stalled file bodies
    // (stall_released or stopping); paced senders wait on it with a timeout only so that stopping
    // can cut the pause short.
    std::condition_variable stall_cv;
    bool stall_released = false;
    bool stopping = false;

    std::map<std::string, StubUser> users;
    std::string login_step = "ok";
    // A nullopt value leaves expires_in out of the login reply, while the refresh reply sends 0
    // instead.
    std::optional<std::int64_t> expires_in = 3600;
    std::map<std::string, std::string> access_tokens;   // token -> email
    std::map<std::string, std::string> refresh_tokens;  // token -> email
    // One counter serves all token kinds, so numbers never repeat across them: the first login
    // issues "at-1" and "rt-2".
    std::uint64_t counter = 0;
    int refreshes = 0;

    std::map<std::string, Fault> faults;  // by full path
    // Holds counts the requests left to hold per path. hold_release is a generation number, so a
    // waiter leaves only once release_held bumps it after the waiter arrived. holding counts the
    // requests waiting now.
    std::map<std::string, int> holds;     // by full path
    std::uint64_t hold_release = 0;
    std::size_t holding = 0;
    std::map<std::string, Page> jobs_pages, outputs_pages;
    // Counts every page served in endless mode and is never reset, so the limit spans all listings
    // of the stub's life.
    bool endless = false;
    int endless_pages = 0;
    // Jobs pages "gen-1" to "gen-N" are built on demand by make_generated when no page is stored
    // under that cursor.
    int generated_pages = 0;
    std::function<nlohmann::json(int)> make_generated;
    std::map<std::string, HostedFile> files;  // by name
    std::map<std::string, Redirect> redirects;

    std::vector<StubRequest> log;
    // Bumped once per accepted socket, so keep-alive reuse shows up as fewer connections than
    // requests.
    std::atomic<std::size_t> connections{0};

    std::string new_token(const char* prefix) { return std::string(prefix) + "-" + std::to_string(++counter); }
};

namespace {

// Turns the short forms tests use into the path the server sees, so "/auth/me" becomes
// "/api/v1/auth/me". Paths already under "/files/" or the prefix, and every other path, stay as
// given.
std::string full_path(const std::string& p) {
    if (p.starts_with("/files/") || p.starts_with(kApiPrefix)) return p;
    // An API endpoint path, or a redirect source registered relative to the root.
    if (p.starts_with("/auth/") || p.starts_with("/integrations/")) return kApiPrefix + p;
    return p;
}

// Snapshot of a request for the log. Header names are lowercased so tests look them up in one
// case. A repeated parameter or header keeps only the value iterated last.
StubRequest record(const httplib::Request& req) {
    StubRequest r;
    r.method = req.method;
    r.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.params) r.params[k] = v;
    for (const auto& [k, v] : req.headers) {
        std::string lower = k;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[lower] = v;
    }
    r.body = req.body;
    return r;
}

// Returns the caller's email when Authorization starts with "Bearer " and the rest is a token
// still in access_tokens. expire_access_tokens empties that map, so after it every bearer call
// here gets nullopt.
std::optional<std::string> bearer_email(BackendStub::State& s, const httplib::Request& req) {
    auto h = req.get_header_value("Authorization");
    if (!h.starts_with("Bearer ")) return std::nullopt;
    auto it = s.access_tokens.find(h.substr(7));
    if (it == s.access_tokens.end()) return std::nullopt;
    return it->second;
}

nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

void json_reply(httplib::Response& res, const nlohmann::json& j) { res.set_content(j.dump(), "application/json"); }

}  // namespace

BackendStub::BackendStub() : s_(std::make_shared<State>()) {
    const std::string keys = test_keys_dir();
    const std::string cert = keys + "/server.pem", key = keys + "/server.key";
    // is_valid is checked next, so a certificate or key that fails to load throws from the
    // constructor.
    s_->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    auto& srv = *s_->server;
    if (!srv.is_valid()) throw std::runtime_error("the test server keys in " + keys + " cannot be loaded");
    // Handlers capture this raw pointer rather than s_, so they own nothing; the destructor's join
    // keeps it valid while they run.
    State* s = s_.get();

    // Runs for each accepted socket: it counts the socket and sets SO_REUSEADDR.
    srv.set_socket_options([s](socket_t sock) {
        s->connections.fetch_add(1);
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Generous keep-alive bounds let a client reuse one connection across a test, which
    // connections() then reflects.
    srv.set_keep_alive_max_count(1000);
    srv.set_keep_alive_timeout(30);
    // The library gives a connection 5 s for each read and write, the TLS handshake among
    // them: a loaded machine's client, under the sanitizers, took longer, and the stand-in
    // closed it unanswered ("error sending request"). These bounds are guards, not figures.
    srv.set_read_timeout(60);
    srv.set_write_timeout(60);

    // Every handler first records the request, then answers a switched-on fault or redirect.
    auto wrap = [s](std::function<void(const httplib::Request&, httplib::Response&)> inner) {
        // Steps run in this order: log, hold, fault, redirect, inner handler. All but the last run
        // under s->m, so a fault or redirect entry applies even to a path that has no route of its
        // own.
        return [s, inner = std::move(inner)](const httplib::Request& req, httplib::Response& res) {
            {
                std::unique_lock lk(s->m);
                s->log.push_back(record(req));
                auto h = s->holds.find(req.path);
                // The count drops before waiting, so hold(path, 2) holds only the next two
                // requests. The generation read here means a release_held that came before this
                // arrival does not free it.
                if (h != s->holds.end() && h->second > 0) {
                    --h->second;
                    auto gen = s->hold_release;
                    ++s->holding;
                    s->stall_cv.notify_all();
                    // Waking needs release_held's generation bump or the destructor's stopping
                    // flag; the wait releases s->m meanwhile.
                    s->stall_cv.wait(lk, [&] { return s->hold_release != gen || s->stopping; });
                    --s->holding;
                }
                auto f = s->faults.find(req.path);
                // A count of 0 is a spent fault, and -1 never reaches 0, so that fault answers
                // forever.
                if (f != s->faults.end() && f->second.times != 0) {
                    if (f->second.times > 0) --f->second.times;
                    res.status = f->second.status;
                    // Padded replies are chunked with no length announced. The provider sends the
                    // body once, then blanks in slices of at most 65536 bytes until left is 0: a
                    // padding of 100000 goes out as 65536, then 34464, then done.
                    if (f->second.padding > 0) {
                        auto body = std::make_shared<std::string>(f->second.body.value_or(""));
                        auto left = std::make_shared<std::size_t>(f->second.padding);
                        res.set_chunked_content_provider("application/json",
                                                         [body, left](std::size_t, httplib::DataSink& sink) {
                                                             if (!body->empty()) {
                                                                 sink.write(body->data(), body->size());
                                                                 // Clearing the body marks it as sent, so later calls
                                                                 // move on to the blanks.
                                                                 body->clear();
                                                                 return true;
                                                             }
                                                             if (*left == 0) {
                                                                 sink.done();
                                                                 return true;
                                                             }
                                                             static const std::string blanks(65536, ' ');
                                                             const std::size_t n = std::min(*left, blanks.size());
                                                             *left -= n;
                                                             return sink.write(blanks.data(), n);
                                                         });
                    } else if (f->second.burst > 0) {
                        auto body = std::make_shared<std::string>(f->second.body.value_or(""));
                        res.set_content_provider(body->size(), "application/json",
                                                 [s, body, burst = f->second.burst, gap = f->second.gap](
                                                     std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                     if (offset > 0) {
                                                         std::unique_lock lk(s->m);
                                                         // wait_for returns true only when stopping became
                                                         // true; returning false then aborts the response, so
                                                         // the destructor is not held up by the gaps.
                                                         if (s->stall_cv.wait_for(lk, gap, [s] { return s->stopping; }))
                                                             return false;
                                                     }
                                                     return sink.write(body->data() + offset,
                                                                       std::min(burst, body->size() - offset));
                                                 });
                    } else if (f->second.body) {
                        res.set_content(*f->second.body, "application/json");
                    }
                    // A matched fault replaces the route's handler entirely.
                    return;
                }
                auto r = s->redirects.find(req.path);
                if (r != s->redirects.end()) {
                    // The rule is copied, so the provider keeps it after the lock is released and
                    // even if the map entry is later replaced.
                    const Redirect rule = r->second;
                    res.status = rule.status;
                    res.set_header("Location", rule.to);
                    if (rule.body_bytes > 0) {
                        // Chunked, with no length announced, on a connection kept open: the
                        // client reads it to reuse the connection for the redirect's target.
                        auto left = std::make_shared<std::size_t>(rule.body_bytes);
                        res.set_chunked_content_provider(
                            "text/html", [s, rule, left](std::size_t offset, httplib::DataSink& sink) {
                                if (*left == 0) {
                                    sink.done();
                                    return true;
                                }
                                // The first piece goes without a pause; later pieces wait gap
                                // unless stopping ends the wait and aborts the body.
                                if (offset > 0 && rule.gap.count() > 0) {
                                    std::unique_lock lk(s->m);
                                    if (s->stall_cv.wait_for(lk, rule.gap, [s] { return s->stopping; })) return false;
                                }
                                static const std::string note(1 << 16, 'm');
                                // piece is at least 1 through add_redirect_with_body, so left
                                // shrinks on every call. add_redirect leaves body_bytes at 0 and
                                // never reaches this provider.
                                const std::size_t n = std::min({*left, rule.piece, note.size()});
                                *left -= n;
                                return sink.write(note.data(), n);
                            });
                    }
                    return;
                }
            }
            // A null inner, used by the catch-all routes, answers 404 after the log, hold, fault
            // and redirect checks.
            if (inner)
                inner(req, res);
            else
                res.status = 404;
        };
    };

    // Answers 400 unless the body is a JSON object with string email and password, and 401 for an
    // unknown email or a wrong password. A step other than "ok" is returned alone, with no tokens.
    srv.Post(kApiPrefix + "/auth/login", wrap([s](const httplib::Request& req, httplib::Response& res) {
                 std::lock_guard lk(s->m);
                 auto body = nlohmann::json::parse(req.body, nullptr, false);
                 if (!body.is_object() || !body["email"].is_string() || !body["password"].is_string()) {
                     res.status = 400;
                     return;
                 }
                 auto u = s->users.find(body["email"].get<std::string>());
                 if (u == s->users.end() || u->second.password != body["password"].get<std::string>()) {
                     res.status = 401;
                     return;
                 }
                 nlohmann::json j;
                 j["step"] = s->login_step;
                 if (s->login_step == "ok") {
                     auto at = s->new_token("at"), rt = s->new_token("rt");
                     s->access_tokens[at] = u->first;
                     s->refresh_tokens[rt] = u->first;
                     j["access_token"] = at;
                     // expires_in appears only when set, so set_expires_in(nullopt) yields a login
                     // reply without it.
                     if (s->expires_in) j["expires_in"] = *s->expires_in;
                     j["refresh_token"] = rt;
                 }
                 json_reply(res, j);
             }));

    // Refresh rotates tokens: the presented refresh token is erased and a new pair is issued, so
    // presenting the same one again gets 401. Access tokens issued earlier stay valid.
    srv.Post(
        kApiPrefix + "/auth/refresh", wrap([s](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(s->m);
            auto body = nlohmann::json::parse(req.body, nullptr, false);
            if (!body.is_object() || !body["refresh_token"].is_string()) {
                res.status = 400;
                return;
            }
            auto it = s->refresh_tokens.find(body["refresh_token"].get<std::string>());
            if (it == s->refresh_tokens.end()) {
                res.status = 401;
                return;
            }
            std::string email = it->second;
            s->refresh_tokens.erase(it);
            ++s->refreshes;
            auto at = s->new_token("at"), rt = s->new_token("rt");
            s->access_tokens[at] = email;
            s->refresh_tokens[rt] = email;
            // Unlike login, a missing expires_in is sent here as 0.
            json_reply(res, {{"access_token", at}, {"expires_in", s->expires_in.value_or(0)}, {"refresh_token", rt}});
        }));

    srv.Get(kApiPrefix + "/auth/me", wrap([s](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lk(s->m);
                auto email = bearer_email(*s, req);
                if (!email) {
                    res.status = 401;
                    return;
                }
                // operator[] creates an empty user for an email never added, such as one given
                // only to issue_access_token, so nome and the tenant fields then come out null.
                const auto& u = s->users[*email];
                nlohmann::json j;
                j["email"] = *email;
                j["nome"] = opt(u.nome);
                j["tenant_id"] = opt(u.tenant_id);
                j["tenant_slug"] = opt(u.tenant_slug);
                json_reply(res, j);
            }));

    // Builds the handler for one listing, picking its page map by a pointer to member so jobs and
    // outputs share the code. Lookup order: a stored page, then a generated jobs page, then
    // endless mode, then 400 for an unknown cursor, else an empty last page for a request without
    // a cursor.
    auto mirror = [s](std::map<std::string, Page> State::*pages) {
        return [s, pages](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(s->m);
            if (!bearer_email(*s, req)) {
                res.status = 401;
                return;
            }
            bool has = req.has_param("cursor");
            auto key = key_of(has ? req.get_param_value("cursor") : std::string(), has);
            auto& map = s->*pages;
            auto it = map.find(key);
            // Generated pages serve only the jobs listing and only cursors "gen-N" with no stored
            // page; atoi reads N after the six characters of "c:gen-".
            if (it == map.end() && pages == &State::jobs_pages && s->make_generated && key.starts_with("c:gen-")) {
                const int n = std::atoi(key.c_str() + 6);
                // With generated_pages 3, "gen-2" points on to "gen-3", which has a null
                // next_cursor; "gen-0" and "gen-4" fall through to the cases below.
                if (n >= 1 && n <= s->generated_pages) {
                    const Page p{s->make_generated(n), n < s->generated_pages
                                                           ? std::optional<std::string>("gen-" + std::to_string(n + 1))
                                                           : std::nullopt};
                    res.set_content(page_json(p), "application/json");
                    return;
                }
            }
            if (it == map.end()) {
                if (s->endless) {
                    // Each unknown cursor gets an empty page with a fresh "e-" cursor. The 1000th
                    // such page in the stub's life carries a null cursor, ending the listing.
                    const bool more = ++s->endless_pages < 1000;
                    json_reply(res,
                               {{"items", nlohmann::json::array()},
                                {"next_cursor", more ? nlohmann::json(s->new_token("e")) : nlohmann::json(nullptr)}});
                    return;
                }
                // Without endless mode, a cursor with no stored page is a 400, while a first
                // request with no stored page gets an empty final page.
                if (has) {
                    res.status = 400;
                    return;
                }
                json_reply(res, {{"items", nlohmann::json::array()}, {"next_cursor", nullptr}});
                return;
            }
            res.set_content(page_json(it->second), "application/json");
        };
    };
    srv.Get(kApiPrefix + "/integrations/outbound/jobs/mirror", wrap(mirror(&State::jobs_pages)));
    srv.Get(kApiPrefix + "/integrations/outbound/outputs/mirror", wrap(mirror(&State::outputs_pages)));

    // The name is the part of the path after "/files/". The entry is copied and the lock dropped
    // before sending, so a slow or stalled body does not block other requests or the setters.
    srv.Get(R"(/files/(.+))", wrap([s](const httplib::Request& req, httplib::Response& res) {
                std::unique_lock lk(s->m);
                auto it = s->files.find(req.matches[1].str());
                if (it == s->files.end()) {
                    res.status = 404;
                    return;
                }
                HostedFile& f = it->second;
                // A fault_times of 0 serves the file whole; a positive count is used up one
                // request at a time.
                FileFault fault = f.fault_times == 0 ? FileFault::None : f.fault;
                if (fault != FileFault::None && f.fault_times > 0) --f.fault_times;
                std::string content = f.content;
                lk.unlock();
                const std::size_t half = content.size() / 2;
                switch (fault) {
                    case FileFault::None: res.set_content(content, "application/octet-stream"); return;
                    // Content-Length is that of the half, so the transfer ends cleanly but short:
                    // 1000 bytes go out as 500.
                    case FileFault::WrongSize:
                        res.set_content(content.substr(0, half), "application/octet-stream");
                        return;
                    // Same length, different bytes: the XOR changes every byte, and an empty file
                    // becomes "x", so the digest differs either way.
                    case FileFault::WrongDigest: {
                        std::string other = content;
                        for (auto& c : other) c = static_cast<char>(c ^ 0x5a);
                        if (other.empty()) other = "x";
                        res.set_content(other, "application/octet-stream");
                        return;
                    }
                    case FileFault::ServerError: res.status = 500; return;
                    case FileFault::NotFound: res.status = 404; return;
                    // Not returned: it falls through to the provider, which announces the full
                    // length, sends half and drops, here under status 500.
                    case FileFault::ServerErrorMidBody: res.status = 500; break;
                    case FileFault::ResetMidBody:
                    case FileFault::Stall:
                    case FileFault::Slow:
                    case FileFault::Trickle: break;
                }
                // Every streamed fault announces the full size, so a drop leaves the client short
                // of the length it was promised.
                auto body = std::make_shared<std::string>(std::move(content));
                res.set_content_provider(
                    body->size(), "application/octet-stream",
                    [s, body, fault, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        // Slow and Trickle send one byte per call after a pause of 50 or 300 ms,
                        // so 1000 bytes take at least 50 or 300 seconds; both end normally.
                        if (fault == FileFault::Slow || fault == FileFault::Trickle) {
                            if (offset >= body->size()) return true;
                            std::this_thread::sleep_for(std::chrono::milliseconds(fault == FileFault::Slow ? 50 : 300));
                            sink.write(body->data() + offset, 1);
                            return true;
                        }
                        // The other streamed faults send the first half in one call; for a 1-byte
                        // file half is 0, so nothing is sent before the drop.
                        if (offset < half) {
                            sink.write(body->data() + offset, half - offset);
                            return true;
                        }
                        // Stall keeps the connection open at the halfway point until
                        // release_stalled or the destructor, then drops it like the others.
                        if (fault == FileFault::Stall) {
                            std::unique_lock lk(s->m);
                            s->stall_cv.wait(lk, [s] { return s->stall_released || s->stopping; });
                        }
                        return false;  // drops the connection with the body incomplete
                    });
            }));
    // Registered last, so paths with no route above are still logged and can carry holds, faults
    // or redirects; otherwise they get 404.
    srv.Get(".*", wrap(nullptr));
    srv.Post(".*", wrap(nullptr));

    // A port of 0 or less means none was bound.
    s_->port = srv.bind_to_any_port("127.0.0.1");
    if (s_->port <= 0) throw std::runtime_error("the test server cannot bind a port on 127.0.0.1");
    // Listening runs on its own thread. The loop then polls up to 500 × 10 ms = 5 s for the server
    // to report running, so a test that sends right away normally finds it up.
    s_->thread = std::thread([s] { s->server->listen_after_bind(); });
    for (int i = 0; i < 500 && !srv.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// stopping is set under the lock and notified before the server stops. This wakes held requests,
// stalled bodies and paced senders, so no serving thread stays blocked on the condition variable
// while stop and the join run.
BackendStub::~BackendStub() {
    {
        std::lock_guard lk(s_->m);
        s_->stopping = true;
    }
    s_->stall_cv.notify_all();
    s_->server->stop();
    if (s_->thread.joinable()) s_->thread.join();
}

// The port is the one bound in the constructor, so each stub has its own address.
std::string BackendStub::base_url() const { return "https://127.0.0.1:" + std::to_string(s_->port); }
std::string BackendStub::api_base() const { return base_url() + kApiPrefix; }
int BackendStub::port() const { return s_->port; }

// Users are keyed by email; adding the same email again replaces the user.
void BackendStub::add_user(StubUser user) {
    std::lock_guard lk(s_->m);
    auto email = user.email;
    s_->users[email] = std::move(user);
}
// Any step other than "ok" makes login answer without tokens.
void BackendStub::set_login_step(std::string step) {
    std::lock_guard lk(s_->m);
    s_->login_step = std::move(step);
}
void BackendStub::set_expires_in(std::optional<std::int64_t> seconds) {
    std::lock_guard lk(s_->m);
    s_->expires_in = seconds;
}
// Every bearer request answers 401 until a new access token exists; refresh tokens are kept, so a
// refresh still works.
void BackendStub::expire_access_tokens() {
    std::lock_guard lk(s_->m);
    s_->access_tokens.clear();
}
// Every later refresh answers 401.
void BackendStub::revoke_refresh_tokens() {
    std::lock_guard lk(s_->m);
    s_->refresh_tokens.clear();
}
// Issues a refresh token without a login; the email need not belong to an added user.
std::string BackendStub::issue_refresh_token(const std::string& email) {
    std::lock_guard lk(s_->m);
    auto t = s_->new_token("rt");
    s_->refresh_tokens[t] = email;
    return t;
}
std::string BackendStub::issue_access_token(const std::string& email) {
    std::lock_guard lk(s_->m);
    auto t = s_->new_token("at");
    s_->access_tokens[t] = email;
    return t;
}
int BackendStub::refresh_count() const {
    std::lock_guard lk(s_->m);
    return s_->refreshes;
}

// Sets a status-only fault with no body, padding or bursts. Paths go through full_path, so
// "/auth/me" and "/api/v1/auth/me" name one entry, and setting a path again replaces its fault.
void BackendStub::fail(const std::string& path, int status, int times) {
    std::lock_guard lk(s_->m);
    s_->faults[full_path(path)] = Fault{status, std::nullopt, times};
}
void BackendStub::reply(const std::string& path, int status, std::string body, int times) {
    std::lock_guard lk(s_->m);
    s_->faults[full_path(path)] = Fault{status, std::move(body), times};
}
// blanks lands in Fault::padding, the fourth member, so this reply goes out chunked.
void BackendStub::reply_padded(const std::string& path, int status, std::string body, std::size_t blanks, int times) {
    std::lock_guard lk(s_->m);
    s_->faults[full_path(path)] = Fault{status, std::move(body), times, blanks};
}
void BackendStub::reply_in_bursts(const std::string& path, int status, std::string body, std::size_t burst,
                                  std::chrono::milliseconds gap, int times) {
    std::lock_guard lk(s_->m);
    Fault f{status, std::move(body), times};
    f.burst = burst;
    f.gap = gap;
    s_->faults[full_path(path)] = std::move(f);
}
// Holds the next times requests to the path until release_held; a new count replaces any earlier
// one.
void BackendStub::hold(const std::string& path, int times) {
    std::lock_guard lk(s_->m);
    s_->holds[full_path(path)] = times;
}
// The generation bump frees every request waiting now, and clearing holds lets later requests pass
// straight through.
void BackendStub::release_held() {
    {
        std::lock_guard lk(s_->m);
        ++s_->hold_release;
        s_->holds.clear();
    }
    s_->stall_cv.notify_all();
}
// Counts the requests waiting in a hold right now; a test can poll this before releasing them.
std::size_t BackendStub::held() const {
    std::lock_guard lk(s_->m);
    return s_->holding;
}
// Holds, redirects and file faults stay in place.
void BackendStub::clear_faults() {
    std::lock_guard lk(s_->m);
    s_->faults.clear();
}

// A nullopt cursor stores the first page. A page with a next_cursor needs another call for that
// cursor; otherwise following it gets 400, unless endless mode or a generated page covers it.
void BackendStub::set_jobs_page(std::optional<std::string> cursor, nlohmann::json items,
                                std::optional<std::string> next_cursor) {
    std::lock_guard lk(s_->m);
    s_->jobs_pages[key_of(cursor.value_or(""), cursor.has_value())] = Page{std::move(items), std::move(next_cursor)};
}
void BackendStub::set_outputs_page(std::optional<std::string> cursor, nlohmann::json items,
                                   std::optional<std::string> next_cursor) {
    std::lock_guard lk(s_->m);
    s_->outputs_pages[key_of(cursor.value_or(""), cursor.has_value())] = Page{std::move(items), std::move(next_cursor)};
}

void BackendStub::set_endless_cursors(bool on) {
    std::lock_guard lk(s_->m);
    s_->endless = on;
}

// make_items receives N from cursor "gen-N". The first request is never generated, so these pages
// are reached only through a "gen-1" cursor that a stored page hands out.
void BackendStub::set_generated_jobs_pages(int pages, std::function<nlohmann::json(int)> make_items) {
    std::lock_guard lk(s_->m);
    s_->generated_pages = pages;
    s_->make_generated = std::move(make_items);
}

// Returns the URL that the /files route serves the file under; hosting a name again replaces both
// content and fault.
std::string BackendStub::host_file(const std::string& name, std::string content, FileFault fault, int fault_times) {
    std::lock_guard lk(s_->m);
    s_->files[name] = HostedFile{std::move(content), fault, fault_times};
    return base_url() + "/files/" + name;
}
// operator[] creates an empty hosted file for a name not yet hosted, which is then served as zero
// bytes.
void BackendStub::set_file_fault(const std::string& name, FileFault fault, int fault_times) {
    std::lock_guard lk(s_->m);
    auto& f = s_->files[name];
    f.fault = fault;
    f.fault_times = fault_times;
}
// The flag is never cleared, so any later Stall finds it set at once and drops at the halfway
// point like a reset.
void BackendStub::release_stalled() {
    {
        std::lock_guard lk(s_->m);
        s_->stall_released = true;
    }
    s_->stall_cv.notify_all();
}
// Registered under from exactly as given, not through full_path, and matched exactly against the
// request path.
void BackendStub::add_redirect(const std::string& from, const std::string& to, int status) {
    std::lock_guard lk(s_->m);
    s_->redirects[from] = Redirect{status, to};
}
// piece is raised to at least 1, so the chunk loop always moves forward.
void BackendStub::add_redirect_with_body(const std::string& from, const std::string& to, std::size_t body_bytes,
                                         std::size_t piece, std::chrono::milliseconds gap) {
    std::lock_guard lk(s_->m);
    s_->redirects[from] = Redirect{302, to, body_bytes, std::max<std::size_t>(piece, 1), gap};
}

// Returns a copy of the log made under the lock, which the caller can iterate while requests keep
// arriving.
std::vector<StubRequest> BackendStub::requests() const {
    std::lock_guard lk(s_->m);
    return s_->log;
}
// The path goes through full_path so short API forms match the logged paths; the query string is
// kept apart and never takes part in the match.
std::vector<StubRequest> BackendStub::requests_to(const std::string& path) const {
    std::lock_guard lk(s_->m);
    std::vector<StubRequest> out;
    auto p = full_path(path);
    for (const auto& r : s_->log)
        if (r.path == p) out.push_back(r);
    return out;
}
// Each call filters the whole log again.
std::size_t BackendStub::count(const std::string& path) const { return requests_to(path).size(); }
void BackendStub::clear_requests() {
    std::lock_guard lk(s_->m);
    s_->log.clear();
}
// Read without the lock because the counter is atomic.
std::size_t BackendStub::connections() const { return s_->connections.load(); }

std::string BackendStub::sha256_hex(const std::string& bytes) { return test::sha256_hex(bytes); }

// Builds a mirror item whose url points at the /files route for filename, with size and sha256
// taken from content, so it matches a file hosted by host_file under the same name and content.
// suggested_local_path ends in codice/filename.
nlohmann::json BackendStub::job_item(const std::string& file_id, const std::string& job_id, const std::string& codice,
                                     const std::string& filename, const std::string& content) const {
    return {
        {"file_id", file_id},
        {"job_id", job_id},
        {"suggested_local_path", "Lab/2026/12/" + codice + "/" + filename},
        {"job_item_codice", codice},
        {"form_nome", "Corona"},
        {"filename", filename},
        {"kind", "stl"},
        {"url", base_url() + "/files/" + filename},
        {"size_bytes", static_cast<std::int64_t>(content.size())},
        {"sha256", sha256_hex(content)},
        {"job_item_stato", "in_lavorazione"},
        {"file_created_at", "2026-12-01T10:00:00+00:00"},
    };
}

}  // namespace mvr::test
