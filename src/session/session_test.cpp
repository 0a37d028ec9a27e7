/*
 * Tests sign-in, token refresh, silent restore and log-out against a stub backend, a manual clock
 * and the credential store. SetUp registers two users with the stub, builds a fresh AppState and
 * forgets both addresses' credentials, and TearDown forgets them again. Each test drives the
 * session functions directly, sometimes from several threads, and compares the captured log lines
 * word for word. Concurrency cases hold a stub endpoint open to pause a restore at a chosen point.
 */
#include "session/session.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "credentials/keychain.h"
#include "support/backend_stub.h"
#include "support/keychain_lock.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

using mvr::AppError;
using mvr::test::BackendStub;
using K = AppError::Kind;

namespace {

const std::string kEmail = "anna@lab.it";
const std::string kPassword = "segreta";
const std::string kOther = "bruno@lab.it";

// Unwraps a credential-store read. A failed read fails the test and answers nothing, so a read
// error cannot pass for an empty entry.
std::optional<std::string> stored(const mvr::Result<std::optional<std::string>>& r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? r.value() : std::nullopt;
}

struct SessionTest : ::testing::Test {
    mvr::test::KeychainLock keychain_lock;
    BackendStub stub;
    std::shared_ptr<mvr::test::ManualClock> clock = std::make_shared<mvr::test::ManualClock>();
    mvr::test::TempDir home;
    // Kept behind a pointer so that a test can replace it, standing for a restart or for a
    // different backend address.
    std::unique_ptr<mvr::AppState> state;
    mvr::test::LogCapture logs;

    void SetUp() override {
        stub.add_user({kEmail, kPassword, "Anna", "0f5e4f0c-3a43-4e8f-9c39-1a2b3c4d5e6f", "lab-anna"});
        // The second user has no name, id or tenant, so sign-in is also tried with a user whose
        // optional fields are empty.
        stub.add_user({kOther, "altra", std::nullopt, std::nullopt, std::nullopt});
        state = make_state(stub.api_base());
        // Both addresses are forgotten before each test, so credentials that an earlier test left
        // behind cannot be restored by accident.
        for (const auto& e : {kEmail, kOther}) ASSERT_TRUE(mvr::forget_credentials(e).ok());
        // Cleared after setup, so the assertions see only the test's own log lines.
        logs.clear();
    }
    void TearDown() override {
        // Results are ignored here, so a failing cleanup does not hide the test's own outcome.
        for (const auto& e : {kEmail, kOther}) (void)mvr::forget_credentials(e);
    }
    std::unique_ptr<mvr::AppState> make_state(const std::string& api_base) {
        mvr::AppStateOptions o;
        o.api_base = api_base;
        // Every state shares the manual clock, so each expires_at is exactly the clock's now plus
        // the lifetime the stub gives.
        o.clock = clock;
        auto s = mvr::build_app_state(home.path(), o);
        EXPECT_TRUE(s.ok());
        return std::move(s).value();
    }
    // Copies the session while the session lock is held, so the test reads a snapshot after the
    // lock is released.
    std::optional<mvr::Session> session() { return state->signin.lock()->session; }
    // Credentials as an earlier run of the program left them.
    void save_credentials(bool token, bool password) {
        if (token) {
            ASSERT_TRUE(mvr::store_refresh_token(kEmail, stub.issue_refresh_token(kEmail)).ok());
        } else {
            // Without a token only last_email is written: an address with nothing to sign in with.
            ASSERT_TRUE(mvr::keychain_set(mvr::keychain_entry("last_email").value(), kEmail).ok());
        }
        if (password) {
            ASSERT_TRUE(mvr::store_password(kEmail, kPassword).ok());
        }
    }
};

}  // namespace

// Worked values: 1'800'000'000 + max overflows and gives max; -5 + min gives min; 10 + -15 = -5
// fits and is returned as is; min - 30 gives min; max - (-1) gives max.
TEST(TokenArithmetic, Saturates) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(mvr::saturating_add(1'800'000'000, max), max);
    EXPECT_EQ(mvr::saturating_add(-5, min), min);
    EXPECT_EQ(mvr::saturating_add(10, -15), -5);
    EXPECT_EQ(mvr::saturating_sub(min, 30), min);
    EXPECT_EQ(mvr::saturating_sub(max, -1), max);
}

TEST_F(SessionTest, SignInStoresCredentialsAndPutsTheSessionInPlace) {
    auto user = mvr::login_with_password(*state, kEmail, kPassword, true);
    ASSERT_TRUE(user.ok()) << user.error().text();
    EXPECT_EQ(user->email, kEmail);
    EXPECT_EQ(user->nome, "Anna");
    EXPECT_EQ(user->tenant_slug, "lab-anna");
    auto s = session();
    ASSERT_TRUE(s.has_value());
    // The stub's default lifetime is 3600 s, so expires_at is the clock's now plus 3600.
    EXPECT_EQ(s->expires_at, clock->now_unix() + 3600);
    EXPECT_EQ(s->me.email, kEmail);
    EXPECT_TRUE(stored(mvr::load_refresh_token(kEmail)).has_value());
    EXPECT_EQ(stored(mvr::load_last_email()), kEmail);
    EXPECT_EQ(stored(mvr::load_password(kEmail)), kPassword);
    EXPECT_TRUE(logs.has("info mvr_fetchwell_lib::session: login ok per anna@lab.it"));

    // Without remember, an earlier saved password stays; the new refresh token replaces the old.
    auto first_token = stored(mvr::load_refresh_token(kEmail));
    // Without remember, store_password is skipped but nothing deletes the saved password;
    // store_refresh_token still writes the new token.
    ASSERT_TRUE(mvr::login_with_password(*state, kEmail, kPassword, false).ok());
    EXPECT_EQ(stored(mvr::load_password(kEmail)), kPassword);
    EXPECT_NE(stored(mvr::load_refresh_token(kEmail)), first_token);
}

TEST_F(SessionTest, SignInRefusals) {
    auto wrong = mvr::login_with_password(*state, kEmail, "wrong", true);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind(), K::InvalidCredentials);
    // Logged with the address and the reason, never the password.
    EXPECT_EQ(logs.count(std::string("warning mvr_fetchwell_lib::session: login fallito per ") + kEmail +
                         ": email o password non validi"),
              1u);
    // The attempted password itself is looked for in the captured log.
    EXPECT_EQ(logs.count("wrong"), 0u);

    struct Case {
        int status;
        const char* body;
        K kind;
    };
    // sign_in compares step with "ok" exactly, so "OK" and "totp" give MfaRequired. A missing
    // access or refresh token gives InvalidCredentials, and so does a 403. A token that holds CR
    // LF makes the reply fail to decode, which gives Network.
    const Case cases[] = {
        {200, R"({"step":"OK","access_token":"a","expires_in":5,"refresh_token":"r"})", K::MfaRequired},
        {200, R"({"step":"totp"})", K::MfaRequired},
        {200, R"({"step":"ok","access_token":"a","expires_in":5})", K::InvalidCredentials},
        {200, R"({"step":"ok","refresh_token":"r"})", K::InvalidCredentials},
        {403, "", K::InvalidCredentials},
        // A token that would break the Authorization header: the reply does not read.
        {200, R"({"step":"ok","access_token":"a\r\nX-Injected: 1","expires_in":5,"refresh_token":"r"})", K::Network},
        {200, R"({"step":"ok","access_token":"a","expires_in":5,"refresh_token":"r\r\n\r\nGET / HTTP/1.1"})",
         K::Network},
    };
    // Each refusal happens before sign_in stores anything or asks for the user, so no /auth/me
    // request is made and all three entries stay empty.
    for (const auto& c : cases) {
        stub.reply("/auth/login", c.status, c.body);
        stub.clear_requests();
        auto r = mvr::login_with_password(*state, kEmail, kPassword, true);
        ASSERT_FALSE(r.ok()) << c.body;
        EXPECT_EQ(r.error().kind(), c.kind) << c.body;
        EXPECT_EQ(stub.count("/auth/me"), 0u) << c.body;
        EXPECT_FALSE(stored(mvr::load_refresh_token(kEmail)).has_value()) << c.body;
        EXPECT_FALSE(stored(mvr::load_last_email()).has_value()) << c.body;
        EXPECT_FALSE(stored(mvr::load_password(kEmail)).has_value()) << c.body;
    }
    stub.clear_faults();
    EXPECT_FALSE(session().has_value());

    // A failed user query leaves what was stored before it.
    stub.fail("/auth/me", 500);
    auto r = mvr::login_with_password(*state, kEmail, kPassword, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), AppError::backend("me HTTP 500 Internal Server Error"));
    EXPECT_TRUE(stored(mvr::load_refresh_token(kEmail)).has_value());
    EXPECT_EQ(stored(mvr::load_password(kEmail)), kPassword);
    EXPECT_FALSE(session().has_value());
}

TEST_F(SessionTest, TokenIsRefreshedWithThirtySecondsLeft) {
    ASSERT_TRUE(mvr::login_with_password(*state, kEmail, kPassword, false).ok());
    const auto first = session()->access_token;
    const auto expires_at = session()->expires_at;

    // The token is kept while now < expires_at - 30. At expires_at - 31 that holds, so no refresh
    // happens.
    clock->set_now(expires_at - 31);
    auto token = mvr::ensure_access_token(*state);
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(*token, first);
    EXPECT_EQ(stub.refresh_count(), 0);

    // At expires_at - 30 the test now < expires_at - 30 fails, so this call refreshes.
    clock->set_now(expires_at - 30);
    auto old_refresh = stored(mvr::load_refresh_token(kEmail));
    token = mvr::ensure_access_token(*state);
    ASSERT_TRUE(token.ok()) << token.error().text();
    EXPECT_NE(*token, first);
    EXPECT_EQ(stub.refresh_count(), 1);
    EXPECT_EQ(session()->access_token, *token);
    // After a refresh, expires_at is the clock at refresh time plus the reply's 3600 s.
    EXPECT_EQ(session()->expires_at, clock->now_unix() + 3600);
    EXPECT_EQ(session()->me.email, kEmail);
    EXPECT_NE(stored(mvr::load_refresh_token(kEmail)), old_refresh);
    EXPECT_EQ(stored(mvr::load_last_email()), kEmail);
}

TEST_F(SessionTest, TokenLifetimesAtTheEdges) {
    // No expires_in: the first use refreshes at once.
    stub.set_expires_in(std::nullopt);
    ASSERT_TRUE(mvr::login_with_password(*state, kEmail, kPassword, false).ok());
    EXPECT_EQ(session()->expires_at, clock->now_unix());
    ASSERT_TRUE(mvr::ensure_access_token(*state).ok());
    EXPECT_EQ(stub.refresh_count(), 1);

    // A lifetime at the top of the range saturates instead of wrapping into the past.
    stub.set_expires_in(std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(mvr::login_with_password(*state, kEmail, kPassword, false).ok());
    EXPECT_EQ(session()->expires_at, std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(mvr::ensure_access_token(*state).ok());
    EXPECT_EQ(stub.refresh_count(), 1);
}

TEST_F(SessionTest, TokenFailures) {
    auto r = mvr::ensure_access_token(*state);
    ASSERT_FALSE(r.ok());
    // With no session the call stops before it reads the store or sends any request.
    EXPECT_EQ(r.error().kind(), K::NoSession);

    // A zero lifetime makes every later ensure_access_token attempt a refresh.
    stub.set_expires_in(0);
    ASSERT_TRUE(mvr::login_with_password(*state, kEmail, kPassword, false).ok());
    const auto before = session();

    stub.fail("/auth/refresh", 500, 1);
    r = mvr::ensure_access_token(*state);
    ASSERT_FALSE(r.ok());
    // The backend failure is passed through unchanged and logged with the address; the check below
    // shows that the refresh token never reaches the log.
    EXPECT_EQ(r.error(), AppError::backend("refresh HTTP 500 Internal Server Error"));
    EXPECT_EQ(logs.count(std::string("warning mvr_fetchwell_lib::session: refresh del token fallito per ") + kEmail +
                         ": risposta inattesa dal backend: refresh HTTP 500 Internal Server Error"),
              1u);
    const auto token = stored(mvr::load_refresh_token(kEmail));
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(logs.count(*token), 0u) << "no token in the log";

    // A refresh reply whose new token would break the header: refused, nothing stored or sent.
    const auto saved_token = stored(mvr::load_refresh_token(kEmail));
    // Decoding fails before store_refresh_token is reached, so the saved token and the session's
    // access token stay as they were.
    stub.reply("/auth/refresh", 200, R"({"access_token":"x\r\nX-Injected: 1","expires_in":3600,"refresh_token":"y"})",
               1);
    r = mvr::ensure_access_token(*state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), AppError::network("error decoding response body"));
    EXPECT_EQ(session()->access_token, before->access_token);
    EXPECT_EQ(stored(mvr::load_refresh_token(kEmail)), saved_token);

    // The backend now refuses the saved token: the call answers Unauthorized and leaves the
    // session in place.
    stub.revoke_refresh_tokens();
    r = mvr::ensure_access_token(*state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), K::Unauthorized);
    EXPECT_EQ(session()->access_token, before->access_token);

    // With no saved refresh token the call answers Unauthorized before it sends anything, as the
    // zero count of /auth/refresh shows.
    ASSERT_TRUE(mvr::forget_credentials(kEmail).ok());
    stub.clear_requests();
    r = mvr::ensure_access_token(*state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), K::Unauthorized);
    EXPECT_EQ(stub.count("/auth/refresh"), 0u);
}

// All four threads find an expired token. The session lock is held across the whole refresh, so
// the first thread refreshes and the rest then find a token that is good for 3600 s. The result is
// one refresh and four equal tokens.
TEST_F(SessionTest, ConcurrentCallersShareOneRefresh) {
    stub.set_expires_in(0);
    ASSERT_TRUE(mvr::login_with_password(*state, kEmail, kPassword, false).ok());
    stub.set_expires_in(3600);
    std::vector<std::string> tokens(4);
    std::vector<std::thread> threads;
    for (auto& t : tokens)
        threads.emplace_back([&] {
            auto r = mvr::ensure_access_token(*state);
            EXPECT_TRUE(r.ok());
            if (r.ok()) t = *r;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(stub.refresh_count(), 1);
    for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);
}

TEST_F(SessionTest, RestoreThroughTheRefreshToken) {
    save_credentials(true, true);
    auto user = mvr::restore_saved_session(*state);
    ASSERT_TRUE(user.ok()) << user.error().text();
    ASSERT_TRUE(user->has_value());
    EXPECT_EQ((*user)->email, kEmail);
    EXPECT_EQ(stub.count("/auth/login"), 0u);
    EXPECT_TRUE(session().has_value());
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"info mvr_fetchwell_lib::session: sessione ripristinata per anna@lab.it"});

    // A second restore answers the session in place without asking the backend.
    stub.clear_requests();
    user = mvr::restore_saved_session(*state);
    ASSERT_TRUE(user.ok() && user->has_value());
    EXPECT_EQ((*user)->email, kEmail);
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(SessionTest, RestoreFallsBackToTheSavedPassword) {
    save_credentials(true, true);
    // With the refresh token refused, the restore falls back to sign_in with the saved password.
    // That logs its own "login ok" line before the restore's autologin line.
    stub.revoke_refresh_tokens();
    auto user = mvr::restore_saved_session(*state);
    ASSERT_TRUE(user.ok() && user->has_value());
    EXPECT_EQ((*user)->email, kEmail);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "warning mvr_fetchwell_lib::session: ripristino via refresh fallito (sessione scaduta, "
                                "effettua di nuovo l'accesso), provo le credenziali",
                                "info mvr_fetchwell_lib::session: login ok per anna@lab.it",
                                "info mvr_fetchwell_lib::session: autologin con credenziali salvate per anna@lab.it",
                            }));
    // The refused token was not deleted but replaced by the new sign-in's.
    EXPECT_TRUE(stored(mvr::load_refresh_token(kEmail)).has_value());
}

// Nothing is stored, so load_last_email is empty and the restore answers nothing.
TEST_F(SessionTest, RestoreWithNothingToUse) {
    auto none = mvr::restore_saved_session(*state);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());

    // An address alone gives neither a refresh token nor a password, so nothing is logged and no
    // request is sent.
    save_credentials(false, false);  // only the last address
    none = mvr::restore_saved_session(*state);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(SessionTest, RestoreWhileTheBackendIsUnreachable) {
    std::string dead;
    {
        BackendStub gone;
        dead = gone.api_base();
    }
    // The address of a stub that has been destroyed, so every request fails with a network error.
    state = make_state(dead);
    save_credentials(true, true);
    // Both attempts fail and each is logged, yet the call succeeds with nothing: a failed password
    // sign-in becomes an empty outcome rather than an error.
    auto r = mvr::restore_saved_session(*state);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    const std::string net = "errore di rete: error sending request for url (" + dead;
    EXPECT_EQ(
        logs.lines(),
        (std::vector<std::string>{
            "warning mvr_fetchwell_lib::session: ripristino via refresh fallito (" + net +
                "/auth/refresh)), provo le credenziali",
            "warning mvr_fetchwell_lib::session: autologin con credenziali salvate fallito: " + net + "/auth/login)",
        }));

    ASSERT_TRUE(mvr::forget_credentials(kEmail).ok());
    // With a token but no password, the refresh attempt logs one warning, and the restore answers
    // nothing without a second attempt.
    save_credentials(true, false);
    logs.clear();
    r = mvr::restore_saved_session(*state);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(SessionTest, LogOutForgetsAndStaysOut) {
    // There is no session and no stored address, so end_session returns before it logs anything.
    EXPECT_TRUE(mvr::end_session(*state).ok());  // nobody signed in: nothing happens
    EXPECT_TRUE(logs.lines().empty());

    ASSERT_TRUE(mvr::login_with_password(*state, kEmail, kPassword, true).ok());
    ASSERT_TRUE(mvr::end_session(*state).ok());
    EXPECT_FALSE(session().has_value());
    EXPECT_FALSE(stored(mvr::load_refresh_token(kEmail)).has_value());
    EXPECT_FALSE(stored(mvr::load_password(kEmail)).has_value());
    EXPECT_FALSE(stored(mvr::load_last_email()).has_value());
    EXPECT_TRUE(logs.has("info mvr_fetchwell_lib::session: logout per anna@lab.it"));

    // Credentials that outlived the log-out (as when forgetting them failed) are not used
    // to sign in again by themselves ...
    save_credentials(true, true);
    stub.clear_requests();
    auto r = mvr::restore_saved_session(*state);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(stub.requests().empty());
    EXPECT_FALSE(session().has_value());

    // ... until the user signs in again.
    ASSERT_TRUE(mvr::login_with_password(*state, kEmail, kPassword, true).ok());
    // Clearing only the session leaves the signed-out mark unset, because the last sign-in cleared
    // it, so the restore goes ahead and signs in.
    state->signin.lock()->session.reset();  // as the polling loop does on Unauthorized
    r = mvr::restore_saved_session(*state);
    ASSERT_TRUE(r.ok() && r->has_value());
}

TEST_F(SessionTest, LogOutWithoutASessionInMemoryStillForgets) {
    // The polling loop cleared the session after a refusal while the page still shows the
    // user signed in; the user logs out.
    ASSERT_TRUE(mvr::login_with_password(*state, kEmail, kPassword, true).ok());
    // The session in memory is gone, so end_session takes the address from last_email and forgets
    // that address's credentials.
    state->signin.lock()->session.reset();
    logs.clear();
    ASSERT_TRUE(mvr::end_session(*state).ok());
    EXPECT_FALSE(stored(mvr::load_refresh_token(kEmail)).has_value());
    EXPECT_FALSE(stored(mvr::load_password(kEmail)).has_value());
    EXPECT_FALSE(stored(mvr::load_last_email()).has_value());
    EXPECT_TRUE(logs.has("info mvr_fetchwell_lib::session: logout per anna@lab.it"));

    // The next start restores nothing.
    state = make_state(stub.api_base());
    stub.clear_requests();
    auto r = mvr::restore_saved_session(*state);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(SessionTest, RestoreOvertakenByLogOutOrSignInPutsNothingInPlace) {
    save_credentials(true, false);
    // The restore waits in its user query while the user logs out.
    stub.hold("/auth/me");
    std::optional<mvr::Result<std::optional<mvr::UserInfo>>> result;
    std::thread restore([&] { result.emplace(mvr::restore_saved_session(*state)); });
    while (stub.held() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // end_session moves the epoch and marks the sign-out, so the released restore fails its second
    // check and puts nothing in.
    ASSERT_TRUE(mvr::end_session(*state).ok());
    stub.release_held();
    restore.join();
    ASSERT_TRUE(result->ok());
    EXPECT_FALSE((*result)->has_value());
    EXPECT_FALSE(session().has_value());
    // The token that the restore stored before the log-out is gone with the rest.
    EXPECT_FALSE(stored(mvr::load_refresh_token(kEmail)).has_value());
    EXPECT_FALSE(stored(mvr::load_last_email()).has_value());

    // The restore waits while another user signs in: that user stays signed in.
    ASSERT_TRUE(mvr::login_with_password(*state, kEmail, kPassword, false).ok());  // clears the log-out
    // Dropping the session while the signed-out mark is unset lets the next restore run.
    state->signin.lock()->session.reset();
    stub.hold("/auth/me");
    result.reset();
    std::thread second([&] { result.emplace(mvr::restore_saved_session(*state)); });
    while (stub.held() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The restore is paused outside the session lock, so this sign-in finishes first and moves the
    // epoch.
    std::thread other([&] { EXPECT_TRUE(mvr::login_with_password(*state, kOther, "altra", false).ok()); });
    other.join();  // its own user query is not held
    stub.release_held();
    second.join();
    ASSERT_TRUE(result->ok());
    // Back under the lock, the restore finds the other user's session and answers that user
    // instead of putting its own in.
    ASSERT_TRUE((*result)->has_value());
    EXPECT_EQ((*result)->value().email, kOther);
    EXPECT_EQ(session()->me.email, kOther);
}
