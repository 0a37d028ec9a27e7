/*
 * Drives run_history_download against the fixture's stubbed backend and recording sinks, checking
 * the events sent and their order, the stored job list, notifications, log lines and the time of
 * the last full sync. The cases cover a three-page history, an endless cursor chain cut at the
 * page bound, an empty history, a missing session, a failing endpoint, and the day window of the
 * cycle that follows.
 */
#include "session/history.h"

#include "base/concat.h"
#include "session/mirror_cycle.h"
#include "session/test_sync_fixture.h"

using namespace mvr;

namespace {
const char* kJobs = "/integrations/outbound/jobs/mirror";
}

class History : public mvr::test::SyncFixture {};

TEST_F(History, ProgressPerPageAndTheEndEvents) {
    // Three pages of 100 items, 10 of them of a wanted kind on each page.
    edit_config([](Config& c) { c.download_kinds = {DownloadKind::Stl}; });
    // Item n belongs to job n/50, so the 300 items fall into six jobs and six stored rows.
    int n = 0;
    for (int p = 0; p < 3; ++p) {
        nlohmann::json page = nlohmann::json::array();
        for (int i = 0; i < 100; ++i, ++n) {
            auto item = stub.job_item(uuid(0, n), uuid(1, n / 50), concat("J-", std::to_string(n / 50)),
                                      concat("f", std::to_string(n), ".stl"), "x");
            // The first ten items of each page are wanted files; the other ninety are images, a
            // kind not asked for, so each page downloads 10.
            if (i < 10) {
                item = job_file(n, "J-" + std::to_string(n / 50), n / 50);
            } else {
                item["kind"] = "image";
            }
            page.push_back(item);
        }
        // Page p is served at no cursor for p = 0, else at "p<p>", and points to "p<p+1>" except
        // the last, chaining three pages.
        stub.set_jobs_page(p == 0 ? std::nullopt : std::optional<std::string>("p" + std::to_string(p)), page,
                           p == 2 ? std::nullopt : std::optional<std::string>("p" + std::to_string(p + 1)));
    }
    state->paused = true;  // the run takes no notice of it
    run_history_download(*app);

    auto progress = events.named("mirror:progress");
    ASSERT_EQ(progress.size(), 3u);
    // Counts are running totals: 10 of 100, then 20 of 200, then 30 of 300.
    EXPECT_EQ(progress[0].payload, R"({"downloaded":10,"processed":100})");
    EXPECT_EQ(progress[1].payload, R"({"downloaded":20,"processed":200})");
    EXPECT_EQ(progress[2].payload, R"({"downloaded":30,"processed":300})");
    // The full history asks with no day window on every page.
    for (const auto& q : stub.requests_to(kJobs)) EXPECT_EQ(q.params.count("days"), 0u);
    auto all = events.events();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2].name, "jobs:updated");
    EXPECT_EQ(all.back().name, "mirror:history-done");
    EXPECT_EQ(all.back().payload, "null");
    EXPECT_EQ(stored_jobs().size(), 6u);
    ASSERT_EQ(notifier.shown().size(), 1u);
    // Thirty downloads give a single notification with the total.
    EXPECT_EQ(notifier.shown()[0].body, "✓ 30 new files downloaded");
    EXPECT_TRUE(logs.has("mirror: 300 file, 30 scaricati, 0 conflitti"));
    EXPECT_EQ(state->last_full_sync_at.load(), clock->now_unix());
}

// A history cut off at the page bound is not complete: it ends as a failure, and the list and
// the time of the last full sync stay as they were.
TEST_F(History, AnEndlessChainOfNewCursorsEndsAtThePageBoundAsAFailure) {
    const std::vector<JobRow> before = {JobRow{"OLD", "id", "f", "s", 1, "2020", std::nullopt}};
    *state->jobs.lock() = before;
    // With four pages allowed and a new cursor on every page, the pass stops after four requests
    // and four progress events.
    state->max_pages = 4;
    stub.set_jobs_page(std::nullopt, nlohmann::json::array({job_file(1, "J-1")}), std::string("c1"));
    stub.set_endless_cursors(true);
    run_history_download(*app);
    EXPECT_EQ(events.named("mirror:progress").size(), 4u);
    EXPECT_EQ(stub.count(kJobs), 4u);
    EXPECT_EQ(logs.count("session: mirror: raggiunto il limite di 4 pagine, interrompo la paginazione"), 1u);
    EXPECT_TRUE(
        logs.has("download storico fallito: risposta inattesa dal backend: mirror: raggiunto il limite di 4 pagine"));
    ASSERT_FALSE(events.events().empty());
    EXPECT_EQ(events.events().back().name, "mirror:history-error");
    EXPECT_EQ(events.events().back().payload,
              "\"risposta inattesa dal backend: mirror: raggiunto il limite di 4 pagine\"");
    EXPECT_TRUE(events.named("mirror:history-done").empty());
    EXPECT_TRUE(events.named("jobs:updated").empty());
    // The full-sync time and the stored list stay as they were, and partner outputs are never
    // asked for.
    EXPECT_EQ(state->last_full_sync_at.load(), 0);
    EXPECT_EQ(stored_jobs(), before);
    EXPECT_EQ(stub.count("/integrations/outbound/outputs/mirror"), 0u);
    // Files settled on pages before the cut stay recorded.
    EXPECT_TRUE(synced(uuid(0, 1)).has_value());  // what was settled stays
}

TEST_F(History, EmptyHistoryReplacesTheList) {
    *state->jobs.lock() = {JobRow{"OLD", "id", "f", "s", 1, "2020", std::nullopt}};
    run_history_download(*app);
    auto all = events.events();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, "mirror:progress");
    EXPECT_EQ(all[0].payload, R"({"downloaded":0,"processed":0})");
    EXPECT_EQ(all[1].name, "jobs:updated");
    EXPECT_EQ(all[1].payload, "[]");
    EXPECT_EQ(all[2].name, "mirror:history-done");
    EXPECT_TRUE(stored_jobs().empty());
    EXPECT_TRUE(notifier.shown().empty());
    // Partner outputs are still fetched once after an empty history.
    EXPECT_EQ(stub.count("/integrations/outbound/outputs/mirror"), 1u);
    EXPECT_TRUE(logs.has("mirror: 0 file, 0 scaricati, 0 conflitti"));
}

TEST_F(History, FailuresEndWithTheErrorEvent) {
    // Without a session nothing is requested and the error event is the only one sent.
    state->signin.lock()->session.reset();
    run_history_download(*app);
    EXPECT_TRUE(stub.requests().empty());
    ASSERT_EQ(events.events().size(), 1u);
    EXPECT_EQ(events.events()[0].name, "mirror:history-error");
    EXPECT_EQ(events.events()[0].payload, "\"nessuna sessione attiva\"");
    EXPECT_TRUE(logs.has("warning mvr_fetchwell_lib: download storico fallito: nessuna sessione attiva"));

    sign_in();
    // A server error on the jobs endpoint ends as a second error event, with the full-sync time
    // and the list untouched.
    stub.fail(kJobs, 500);
    run_history_download(*app);
    auto errs = events.named("mirror:history-error");
    ASSERT_EQ(errs.size(), 2u);
    EXPECT_EQ(errs[1].payload, "\"risposta inattesa dal backend: mirror HTTP 500 Internal Server Error\"");
    EXPECT_EQ(state->last_full_sync_at.load(), 0);
    EXPECT_TRUE(events.named("jobs:updated").empty());
}

// After a full download the next regular cycle, 100 seconds later, asks for a one-day window.
TEST_F(History, NextRegularCycleAsksForOneDay) {
    run_history_download(*app);
    clock->advance(100);
    stub.clear_requests();
    ASSERT_TRUE(run_mirror_cycle(*state).ok());
    EXPECT_EQ(stub.requests_to(kJobs).at(0).params.at("days"), "1");
}
