/*
 * Tests the polling loop through PollOps entries that the fixture replaces. run_cycle counts its
 * calls and runs whatever the test put in `cycle`, while notices and clash reports are recorded
 * instead of shown. A ManualClock drives the Runtime, so the loop thread blocks in each sleep
 * until the test releases it, and wait_for_sleeps lets the test inspect state between iterations.
 * The last two tests use SyncFixture with default_poll_ops, so the real mirror cycle runs against
 * the backend stub.
 */
#include "session/polling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "api/api_client.h"
#include "credentials/keychain.h"
#include "session/notifications.h"
#include "session/session.h"
#include "support/backend_stub.h"
#include "support/keychain_lock.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/recording_events.h"
#include "support/temp_dir.h"

using mvr::AppError;
using mvr::test::BackendStub;
using namespace std::chrono_literals;

// The minimum is taken before multiplying by 60, so UINT64_MAX minutes still yields the
// 3600-second cap instead of wrapping. 1 minute gives the same 60 seconds as 0.
TEST(PollInterval, ZeroMeansAMinuteAndAnHourIsTheCap) {
    const std::pair<std::uint64_t, std::chrono::seconds> cases[] = {
        {0, 60s}, {1, 60s}, {5, 300s}, {60, 3600s}, {61, 3600s}, {1000, 3600s}, {UINT64_MAX, 3600s}};
    for (auto [minutes, pause] : cases) EXPECT_EQ(mvr::poll_interval(minutes), pause) << minutes;
}

namespace {

const std::string kEmail = "poll@lab.it";

// Members are initialized in declaration order, and runtime is built from clock, so clock must
// stay declared above it.
struct PollTest : ::testing::Test {
    mvr::test::KeychainLock keychain_lock;
    BackendStub stub;
    std::shared_ptr<mvr::test::ManualClock> clock = std::make_shared<mvr::test::ManualClock>();
    mvr::test::TempDir home;
    std::unique_ptr<mvr::AppState> state;
    mvr::test::RecordingEventSink events;
    mvr::test::RecordingNotifier notifier;
    std::unique_ptr<mvr::Runtime> runtime = std::make_unique<mvr::Runtime>(clock);
    mvr::test::LogCapture logs;

    std::atomic<int> cycles{0};
    std::vector<std::uint64_t> notified;
    std::vector<std::vector<mvr::CollisionItem>> reported;
    std::function<mvr::Result<mvr::SyncSummary>(mvr::AppState&)> cycle;

    // Builds the app state against the stub with the manual clock. It starts with no saved
    // credentials for the user, so a restore finds nothing unless a test stores a refresh token.
    void SetUp() override {
        stub.add_user({kEmail, "pw", "Paola", std::nullopt, "lab-p"});
        mvr::AppStateOptions o;
        o.api_base = stub.api_base();
        o.clock = clock;
        state = std::move(mvr::build_app_state(home.path(), o)).value();
        ASSERT_TRUE(mvr::forget_credentials(kEmail).ok());
    }
    // Shuts the runtime down first, so a running loop stops before the credentials are removed.
    void TearDown() override {
        runtime->shutdown();
        (void)mvr::forget_credentials(kEmail);
    }
    mvr::AppHandle app() { return {*state, events, notifier, *runtime}; }
    // restore_session is the real one; the counter in run_cycle lets tests tell whether an
    // iteration ran a cycle or returned early.
    mvr::PollOps ops() {
        mvr::PollOps o;
        o.run_cycle = [this](mvr::AppState& s) {
            ++cycles;
            return cycle(s);
        };
        o.restore_session = [](mvr::AppState& s) { return mvr::restore_saved_session_outcome(s); };
        o.notify_new_files = [this](mvr::AppHandle&, std::uint64_t n) { notified.push_back(n); };
        o.report_collisions = [this](mvr::AppHandle&, const std::vector<mvr::CollisionItem>& c) {
            reported.push_back(c);
        };
        return o;
    }
    // A small cycle that needs the real session: a token and one jobs page.
    static mvr::Result<mvr::SyncSummary> backend_cycle(mvr::AppState& s) {
        auto token = MVR_TRY(mvr::ensure_access_token(s));
        MVR_TRY(mvr::fetch_jobs_mirror_page(*s.client, s.api_base, 1, token, std::nullopt));
        return mvr::SyncSummary{};
    }
    // Two jobs (hence "2 lavorazioni" in the log), `collisions` copies of one clash, one standing
    // clash, and `downloaded` new files.
    mvr::SyncSummary summary(std::uint64_t downloaded, std::size_t collisions) {
        mvr::SyncSummary s;
        s.jobs.push_back({"J-1", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "Corona", "nuovo", 2, "2026-12-01", "/r/J-1"});
        s.jobs.push_back({"J-2", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeef", "—", "—", 1, "2026-12-02", std::nullopt});
        for (std::size_t i = 0; i < collisions; ++i) s.collisions.push_back({"a.stl", "/r/a.stl"});
        s.standing.push_back({{"old.stl", "/r/old.stl"}, "local", "remote"});
        s.downloaded = downloaded;
        return s;
    }
};

}  // namespace

TEST_F(PollTest, SuccessfulCycleIsReported) {
    cycle = [this](mvr::AppState&) { return summary(3, 1); };
    auto a = app();
    mvr::poll_once(a, ops());
    EXPECT_TRUE(logs.has("info mvr_fetchwell_lib: polling: 2 lavorazioni"));
    EXPECT_EQ(notified, std::vector<std::uint64_t>{3});
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].size(), 1u);
    auto updated = events.named("jobs:updated");
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0].payload, mvr::json_value(summary(3, 1).jobs).dump());
    // The clashes that stand go to the shell after every cycle, none included.
    auto standing = events.named(mvr::events::kStandingClashes);
    ASSERT_EQ(standing.size(), 1u);
    const std::string key = mvr::standing_clashes_key(summary(3, 1).standing);
    EXPECT_EQ(standing[0].payload, R"({"count":1,"items":[{"filename":"old.stl","path":"/r/old.stl"}],"key":")" + key +
                                       R"(","item_keys":[")" + key + R"("],"paths_key":")" +
                                       mvr::clash_paths_key({"/r/old.stl"}) + R"("})");
    // The page is told what the cycle left unfetched, none included (which ends its banner).
    auto unfetched = events.named(mvr::events::kSyncUnfetched);
    ASSERT_EQ(unfetched.size(), 1u);
    EXPECT_EQ(unfetched[0].payload, R"({"count":0,"reason":null})");
    // A cycle that left two files unfetched sends the count together with its first error's kind
    // and detail.
    cycle = [this](mvr::AppState&) {
        auto s = summary(0, 0);
        s.unfetched = 2;
        s.first_unfetched = mvr::AppError::network("connection reset");
        return s;
    };
    mvr::poll_once(a, ops());
    EXPECT_EQ(events.named(mvr::events::kSyncUnfetched).at(1).payload,
              R"({"count":2,"reason":{"kind":"Network","detail":"connection reset"}})");
    cycle = [this](mvr::AppState&) { return summary(3, 1); };

    // Notifications off: no file notice, the clash report still runs. No new files: no notice.
    state->config.lock()->notifications = false;
    mvr::poll_once(a, ops());
    // With 0 downloaded there is no notice even with notifications on. The failing event sink
    // costs only a warning.
    cycle = [this](mvr::AppState&) { return summary(0, 0); };
    state->config.lock()->notifications = true;
    events.fail_with("bridge closed");
    mvr::poll_once(a, ops());
    // Four iterations ran. Only the first notified, while each one reported its clashes and
    // emitted jobs:updated.
    EXPECT_EQ(notified, std::vector<std::uint64_t>{3});
    EXPECT_EQ(reported.size(), 4u);
    EXPECT_EQ(events.named("jobs:updated").size(), 4u);
    EXPECT_TRUE(logs.has("warning mvr_fetchwell_lib: emit jobs:updated fallito: bridge closed"));
}

TEST_F(PollTest, OtherFailuresAreLoggedOnly) {
    std::string dead;
    {
        // The stub is destroyed at the end of this block, leaving a base URL that nothing answers.
        // fetch_me therefore fails with a network error, which reaches the default branch: one
        // warning and no event.
        BackendStub gone;
        dead = gone.api_base();
    }
    cycle = [&](mvr::AppState& s) -> mvr::Result<mvr::SyncSummary> {
        MVR_TRY(mvr::fetch_me(*s.client, dead, "t"));
        return mvr::SyncSummary{};
    };
    auto a = app();
    mvr::poll_once(a, ops());
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"warning mvr_fetchwell_lib: polling fallito: errore di rete: "
                                                     "error sending request for url (" +
                                                     dead + "/auth/me)"});
    EXPECT_TRUE(events.events().empty());

    // Nobody signed in and nothing saved: the loop itself says and sends nothing.
    logs.clear();
    // With nobody signed in the cycle fails for want of a session. The restore finds no saved
    // token and announces nothing, so nothing is logged or emitted.
    cycle = backend_cycle;
    mvr::poll_once(a, ops());
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_TRUE(events.events().empty());
}

// A refresh token is saved, but the restore finds the session the cycle itself put in place.
// put_in is false, so nothing is announced and no /auth/refresh is requested.
TEST_F(PollTest, RestoreThatFindsASessionInPlaceAnnouncesNothing) {
    // The cycle fails for want of a session, and the user signs in before the loop's restore.
    ASSERT_TRUE(mvr::store_refresh_token(kEmail, stub.issue_refresh_token(kEmail)).ok());
    cycle = [](mvr::AppState& s) -> mvr::Result<mvr::SyncSummary> {
        MVR_TRY(mvr::login_with_password(s, kEmail, "pw", false));
        return AppError::no_session();
    };
    auto a = app();
    logs.clear();
    mvr::poll_once(a, ops());
    EXPECT_FALSE(logs.has("info mvr_fetchwell_lib: autologin differito riuscito"));
    EXPECT_TRUE(events.named("session:restored").empty());
    EXPECT_EQ(stub.count("/auth/refresh"), 0u);
}

TEST_F(PollTest, LoopSleepsTheIntervalReadAfreshAndSkipsWhilePaused) {
    cycle = [this](mvr::AppState&) { return summary(0, 0); };
    // Trace of the four sleeps: interval 0 gives 60s after the first cycle. 1000 is capped to
    // 3600s for the two paused iterations, which return before any cycle. After unpausing, 5 gives
    // 300s after the second cycle.
    state->config.lock()->poll_interval_min = 0;
    mvr::start_poll_loop(app(), ops());
    ASSERT_TRUE(clock->wait_for_sleeps(1));
    EXPECT_EQ(cycles.load(), 1);  // the first cycle runs at once
    state->config.lock()->poll_interval_min = 1000;
    state->paused = true;
    clock->release();
    ASSERT_TRUE(clock->wait_for_sleeps(2));
    clock->release();
    ASSERT_TRUE(clock->wait_for_sleeps(3));
    EXPECT_EQ(cycles.load(), 1);  // paused: woke up, checked, ran nothing
    state->paused = false;
    state->config.lock()->poll_interval_min = 5;
    clock->release();
    ASSERT_TRUE(clock->wait_for_sleeps(4));
    EXPECT_EQ(cycles.load(), 2);
    EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{60s, 3600s, 3600s, 300s}));
    EXPECT_EQ(logs.lines().size(), 2u);  // one line per cycle run, none while paused

    // Shutting down ends the loop in the middle of its sleep.
    runtime->shutdown();
    // sleep_for returned false on shutdown, so run_poll_loop returned and no runtime task is left
    // running.
    EXPECT_EQ(runtime->running(), 0u);
}

TEST_F(PollTest, SessionIsRepairedAcrossIterations) {
    ASSERT_TRUE(mvr::store_refresh_token(kEmail, stub.issue_refresh_token(kEmail)).ok());
    cycle = backend_cycle;
    // Each release of the clock lets the loop go on to its next sleep, so the numbered steps below
    // are consecutive iterations.
    mvr::start_poll_loop(app(), ops());

    // 1: no session -> silent restore through the saved refresh token.
    ASSERT_TRUE(clock->wait_for_sleeps(1));
    ASSERT_EQ(events.named("session:restored").size(), 1u);
    EXPECT_EQ(events.named("session:restored")[0].payload,
              R"({"email":"poll@lab.it","nome":"Paola","tenant_id":null,"tenant_slug":"lab-p"})");
    EXPECT_TRUE(logs.has("info mvr_fetchwell_lib: autologin differito riuscito"));
    EXPECT_EQ(stub.count("/integrations/outbound/jobs/mirror"), 0u);  // no second cycle in the same iteration

    // 2: a normal cycle.
    clock->release();
    ASSERT_TRUE(clock->wait_for_sleeps(2));
    EXPECT_EQ(events.named("jobs:updated").size(), 1u);

    // 3: the backend refuses the token -> the session is dropped, the credentials stay.
    stub.expire_access_tokens();
    clock->release();
    ASSERT_TRUE(clock->wait_for_sleeps(3));
    EXPECT_TRUE(logs.has("warning mvr_fetchwell_lib: sessione scaduta, riprovo l'autologin al prossimo ciclo"));
    // The refused session was still the current one, so it was dropped; the saved refresh token
    // stays for the next iteration's restore.
    EXPECT_FALSE(state->signin.lock()->session.has_value());
    EXPECT_TRUE(mvr::load_refresh_token(kEmail).value().has_value());

    // 4: restored again; 5: normal again.
    clock->release();
    ASSERT_TRUE(clock->wait_for_sleeps(4));
    EXPECT_EQ(events.named("session:restored").size(), 2u);
    clock->release();
    ASSERT_TRUE(clock->wait_for_sleeps(5));
    EXPECT_EQ(events.named("jobs:updated").size(), 2u);

    // After a log-out the loop does not sign the user in again by itself.
    ASSERT_TRUE(mvr::end_session(*state).ok());
    // A refresh token is saved again after end_session, yet the two following iterations restore
    // nothing: session:restored stays at 2.
    ASSERT_TRUE(mvr::store_refresh_token(kEmail, stub.issue_refresh_token(kEmail)).ok());
    clock->release();
    ASSERT_TRUE(clock->wait_for_sleeps(6));
    clock->release();
    ASSERT_TRUE(clock->wait_for_sleeps(7));
    EXPECT_EQ(events.named("session:restored").size(), 2u);
}

#include "session/test_sync_fixture.h"

class PollWiring : public mvr::test::SyncFixture {};

TEST_F(PollWiring, DefaultCollaboratorsRunTheRealCycle) {
    // One job with one file. The cycle downloads it under root, and the single notice is shown
    // with the app's title.
    stub.set_jobs_page(std::nullopt, nlohmann::json::array({job_file(1, "J-7")}), std::nullopt);
    mvr::poll_once(*app, mvr::default_poll_ops());
    EXPECT_TRUE(std::filesystem::exists(root / "Lab/2026/12/J-7/f1.stl"));
    auto updated = events.named("jobs:updated");
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_NE(updated[0].payload.find("\"codice\":\"J-7\""), std::string::npos) << updated[0].payload;
    auto shown = notifier.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Mevrano Fetchwell");
    EXPECT_TRUE(logs.has("info mvr_fetchwell_lib: polling: 1 lavorazioni"));
}

// Account A's page request is held across A's log-out and B's sign-in, and only then refused:
// the refusal is A's, so B stays signed in and B's force-sync (a cycle of its own) runs.
TEST_F(PollWiring, ARefusalOfTheSessionBeforeLeavesTheNewOneSignedIn) {
    mvr::test::KeychainLock keychain_lock;
    const std::string jobs = "/integrations/outbound/jobs/mirror";
    stub.add_user({"b@example.com", "pw-b", std::nullopt, std::nullopt, std::nullopt});
    stub.set_jobs_page(std::nullopt, nlohmann::json::array({job_file(1, "J-7")}), std::nullopt);
    // The jobs page request blocks in the stub until release_held, so A's log-out and B's sign-in
    // happen while A's cycle waits on it.
    stub.hold(jobs);
    // poll_once runs on another thread and reads the session epoch before its cycle, while A is
    // still signed in.
    auto iteration = std::async(std::launch::async, [&] { mvr::poll_once(*app, mvr::default_poll_ops()); });
    while (stub.held() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(mvr::end_session(*state).ok());
    ASSERT_TRUE(mvr::login_with_password(*state, "b@example.com", "pw-b", false).ok());
    // The held request is answered 401. B's later request to the same path succeeds, as the
    // force-sync below shows.
    stub.fail(jobs, 401, 1);
    stub.release_held();
    iteration.get();

    // poll_once handed A's epoch to drop_refused_session, which left B's session in place, so the
    // expiry warning never appeared.
    EXPECT_FALSE(logs.has("sessione scaduta"));
    {
        auto in = state->signin.lock();
        ASSERT_TRUE(in->session.has_value());
        EXPECT_EQ(in->session->me.email, "b@example.com");
    }
    auto force_sync = mvr::run_mirror_cycle(*state);
    ASSERT_TRUE(force_sync.ok()) << mvr::app_error_message(force_sync.error());
    EXPECT_TRUE(std::filesystem::exists(root / "Lab/2026/12/J-7/f1.stl"));
    // The force-sync's request carried B's current access token.
    EXPECT_EQ(stub.requests_to(jobs).back().header("authorization"),
              "Bearer " + state->signin.lock()->session->access_token);
    EXPECT_TRUE(mvr::end_session(*state).ok());
}
