#include "session/mirror_cycle.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "base/log.h"
#include "http/http_client.h"
#include "session/jobs_pass.h"
#include "session/session.h"
#include "session/test_sync_fixture.h"
#include "support/keychain_lock.h"
#include "support/plain_http_server.h"
#include "support/stall_window.h"

namespace fs = std::filesystem;
using namespace mvr;

namespace {
const char* kJobs = "/integrations/outbound/jobs/mirror";
const char* kOutputs = "/integrations/outbound/outputs/mirror";
nlohmann::json items(std::initializer_list<nlohmann::json> l) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& j : l) a.push_back(j);
    return a;
}
}  // namespace

TEST(CycleWindow, FullEveryDay) {
    constexpr std::int64_t t0 = 1'800'000'000;
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::uint32_t setting;
        std::int64_t now, last;
        std::uint32_t days;
        bool full;
    };
    const Case cases[] = {
        {30, t0, 0, 30, true}, {0, t0, 0, 1, true},      {30, t0 + 86399, t0, 1, false}, {30, t0 + 86400, t0, 30, true},
        {7, t0, t0, 1, false}, {7, kMax, kMin, 7, true}, {7, kMin, kMax, 1, false},
    };
    for (const auto& c : cases) {
        auto w = cycle_window(c.setting, c.now, c.last);
        EXPECT_EQ(w.days, c.days) << c.now << " " << c.last;
        EXPECT_EQ(w.full, c.full) << c.now << " " << c.last;
    }
}

class MirrorCycle : public mvr::test::SyncFixture {
protected:
    // Runs a cycle on a thread of its own until the stub holds the request given to hold(),
    // then logs out, does `meanwhile` (a new sign-in, say) and lets the request go on.
    Result<SyncSummary> log_out_while_held(const std::function<void()>& meanwhile = [] {}) {
        auto cycle = std::async(std::launch::async, [&] { return run_mirror_cycle(*state); });
        for (int i = 0; i < 1000 && stub.held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(stub.held(), 1u);
        EXPECT_TRUE(end_session(*state).ok());
        meanwhile();
        stub.release_held();
        return cycle.get();
    }
};

TEST_F(MirrorCycle, FullWindowReplacesOtherCyclesMerge) {
    stub.set_jobs_page(std::nullopt, items({job_file(1, "J-1", 1)}), std::nullopt);
    auto first = run_mirror_cycle(*state);
    ASSERT_TRUE(first.ok()) << app_error_message(first.error());
    EXPECT_EQ(first->downloaded, 1u);
    EXPECT_EQ(state->last_full_sync_at.load(), clock->now_unix());
    auto reqs = stub.requests_to(kJobs);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].params.at("days"), "30");
    EXPECT_EQ(reqs[0].params.at("target"), "desktop_fetchwell");
    EXPECT_EQ(reqs[0].params.count("cursor"), 0u);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + state->signin.lock()->session->access_token);
    EXPECT_EQ(stub.requests_to(kOutputs).at(0).params.at("days"), "30");
    ASSERT_EQ(first->jobs.size(), 1u);
    EXPECT_EQ(first->jobs[0].folder, root.string() + "/Lab/2026/12/J-1");
    EXPECT_TRUE(logs.has("info mvr_fetchwell_lib::session: mirror: 1 file, 1 scaricati, 0 conflitti"));

    // Within a day: one day asked for, and the rows merge into the stored list.
    clock->advance(86399);
    stub.set_jobs_page(std::nullopt, items({job_file(2, "J-2", 2)}), std::nullopt);
    stub.clear_requests();
    auto second = run_mirror_cycle(*state);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(stub.requests_to(kJobs).at(0).params.at("days"), "1");
    EXPECT_EQ(stub.requests_to(kOutputs).at(0).params.at("days"), "1");
    EXPECT_EQ(second->jobs.size(), 2u);
    EXPECT_EQ(state->last_full_sync_at.load(), clock->now_unix() - 86399);

    // A day after the last full cycle began: the full window again, and the list is replaced.
    clock->advance(1);
    edit_config([](Config& c) { c.sync_window_days = 0; });
    stub.clear_requests();
    auto third = run_mirror_cycle(*state);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(stub.requests_to(kJobs).at(0).params.at("days"), "1");  // a setting of 0 counts as 1
    ASSERT_EQ(third->jobs.size(), 1u);
    EXPECT_EQ(third->jobs[0].codice, "J-2");
    EXPECT_EQ(stored_jobs(), third->jobs);
    EXPECT_EQ(third->downloaded, 0u);  // already settled
}

TEST_F(MirrorCycle, PagingFollowsCursorsUntilOneRepeats) {
    stub.set_jobs_page(std::nullopt, items({job_file(1, "J-1")}), std::string(""));
    stub.set_jobs_page(std::string(""), items({}), std::string("c1"));  // an empty cursor is a cursor
    stub.set_jobs_page(std::string("c1"), items({job_file(2, "J-1")}), std::string("c1"));
    auto r = run_mirror_cycle(*state);
    ASSERT_TRUE(r.ok()) << app_error_message(r.error());
    auto reqs = stub.requests_to(kJobs);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].params.at("cursor"), "");
    EXPECT_EQ(reqs[2].params.at("cursor"), "c1");
    EXPECT_EQ(r->downloaded, 2u);  // the repeated page's items are handled
    EXPECT_EQ(logs.count("warning mvr_fetchwell_lib::session: mirror: cursore ripetuto, interrompo la paginazione"),
              1u);
    EXPECT_TRUE(logs.has("mirror: 2 file, 2 scaricati, 0 conflitti"));
    ASSERT_EQ(r->jobs.size(), 1u);
    EXPECT_EQ(r->jobs[0].file_count, 2u);
    EXPECT_EQ(state->last_full_sync_at.load(), clock->now_unix());
}

// The user moves the root folder away during a pass and a new one takes its path: the pages
// after are settled at the path the store names, where the second page's file is missing and
// is fetched again, not taken for present in the folder moved away.
TEST_F(MirrorCycle, ARootMovedDuringAPassIsLookedAtByItsPathFromTheNextPage) {
    const fs::path files = home / "File";  // apart from the data folder, which stays
    edit_config([&](Config& c) { c.root_dir = files.string(); });
    stub.set_jobs_page(std::nullopt, items({job_file(1, "J-1")}), std::string("p2"));
    stub.set_jobs_page(std::string("p2"), items({job_file(2, "J-2", 2)}), std::nullopt);
    Config snapshot = *state->config.lock();
    const auto pass_moving_root = [&](bool move) {
        int pages = 0;
        return run_jobs_pass(*state, snapshot, ensure_session_token(*state).value(), std::nullopt,
                             [&](const JobsPass&) {
                                 if (!move || ++pages != 1) return;
                                 fs::rename(files, files.string() + ".moved");
                                 fs::create_directory(files);
                             });
    };
    auto first = pass_moving_root(false);
    ASSERT_TRUE(first.ok()) << app_error_message(first.error());
    ASSERT_EQ(first->downloaded, 2u);

    auto second = pass_moving_root(true);
    ASSERT_TRUE(second.ok()) << app_error_message(second.error());
    EXPECT_EQ(second->downloaded, 1u);
    EXPECT_EQ(read_file(files / "Lab/2026/12/J-2/f2.stl"), "body of f2.stl");
    EXPECT_FALSE(fs::exists(files / "Lab/2026/12/J-1/f1.stl"));  // settled before the move
}

TEST_F(MirrorCycle, AnEndlessChainOfNewCursorsEndsAtThePageBound) {
    state->max_pages = 5;
    stub.set_jobs_page(std::nullopt, items({job_file(1, "J-1")}), std::string("c1"));
    stub.set_endless_cursors(true);
    auto r = run_mirror_cycle(*state);
    ASSERT_TRUE(r.ok()) << app_error_message(r.error());
    EXPECT_EQ(stub.count(kJobs), 5u);
    EXPECT_EQ(stub.count(kOutputs), 5u);
    EXPECT_EQ(
        logs.count(
            "error mvr_fetchwell_lib::session: mirror: raggiunto il limite di 5 pagine, interrompo la paginazione"),
        1u);
    EXPECT_EQ(logs.count("error mvr_fetchwell_lib::session: outputs/mirror: raggiunto il limite di 5 pagine, "
                         "interrompo la paginazione"),
              1u);
    // The cycle completes with what it has.
    EXPECT_TRUE(logs.has("mirror: 1 file, 1 scaricati, 0 conflitti"));
    EXPECT_EQ(r->downloaded, 1u);
    EXPECT_EQ(stored_jobs().size(), 1u);
    EXPECT_EQ(state->last_full_sync_at.load(), clock->now_unix());
}

TEST_F(MirrorCycle, APageThatFailsEndsTheCycleAndKeepsWhatWasDone) {
    const std::vector<JobRow> before = {JobRow{"OLD", "id", "f", "s", 1, "2020", std::nullopt}};
    *state->jobs.lock() = before;
    auto bad = job_file(3, "J-3");
    bad["kind"] = "gcode";  // not one of the six kinds: the page does not read
    stub.set_jobs_page(std::nullopt, items({job_file(1, "J-1")}), std::string("p2"));
    stub.set_jobs_page(std::string("p2"), items({job_file(2, "J-2")}), std::string("p3"));
    stub.set_jobs_page(std::string("p3"), items({bad}), std::nullopt);
    auto r = run_mirror_cycle(*state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), AppError::network("error decoding response body"));
    EXPECT_TRUE(fs::exists(root / "Lab/2026/12/J-1/f1.stl"));
    EXPECT_TRUE(fs::exists(root / "Lab/2026/12/J-2/f2.stl"));
    EXPECT_TRUE(synced(mvr::test::SyncFixture::uuid(0, 2)).has_value());
    EXPECT_EQ(stored_jobs(), before);
    EXPECT_EQ(state->last_full_sync_at.load(), 0);
    EXPECT_EQ(stub.count(kOutputs), 0u);
    EXPECT_FALSE(logs.has("mirror: 2 file"));
}

// A jobs page that redirects from https down to http is never asked for in clear, whatever
// 3xx leads there and whatever blank stands before the address: the cycle fails as for a
// redirect that cannot be followed.
TEST_F(MirrorCycle, AJobsPageIsNeverFetchedInClear) {
    mvr::test::PlainHttpServer plain;
    const std::string target = plain.url("/jobs");
    const struct {
        int status;
        std::string location;
    } downs[] = {{302, target}, {300, target},        {305, target},
                 {399, target}, {301, "\v" + target}, {302, "\f" + target}};
    for (const auto& d : downs) {
        SCOPED_TRACE(d.status);
        stub.add_redirect(std::string("/api/v1") + kJobs, d.location, d.status);
        auto r = run_mirror_cycle(*state);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), AppError::network("error following redirect for url (" + target + ")"))
            << app_error_message(r.error());
    }
    EXPECT_EQ(plain.hits.load(), 0);
    EXPECT_EQ(stub.count(kOutputs), 0u);
}

TEST_F(MirrorCycle, OnlyWantedKindsAreDownloadedButAllAreCounted) {
    auto pdf = job_file(3, "J-1");
    pdf["kind"] = "pdf";
    stub.set_jobs_page(std::nullopt, items({job_file(1, "J-1"), job_file(2, "J-1"), pdf}), std::nullopt);
    edit_config([](Config& c) { c.download_kinds = {DownloadKind::Pdf}; });
    auto r = run_mirror_cycle(*state);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->downloaded, 1u);
    EXPECT_EQ(stub.count("/files/f1.stl"), 0u);
    EXPECT_FALSE(synced(mvr::test::SyncFixture::uuid(0, 1)).has_value());
    ASSERT_EQ(r->jobs.size(), 1u);
    EXPECT_EQ(r->jobs[0].file_count, 3u);
    EXPECT_TRUE(logs.has("mirror: 3 file, 1 scaricati, 0 conflitti"));

    edit_config([](Config& c) { c.download_kinds.clear(); });
    stub.clear_requests();
    auto none = run_mirror_cycle(*state);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(stub.requests().size(), 2u);  // the two mirror pages only
}

// At debug a user chasing a problem sees each page with its cursors and each file's
// decision; at info none of it.
TEST_F(MirrorCycle, AtDebugEachPageAndFileDecisionIsLogged) {
    auto pdf = job_file(2, "J-1");
    pdf["kind"] = "pdf";
    stub.set_jobs_page(std::nullopt, items({job_file(1, "J-1"), pdf}), std::string("c\n1"));
    stub.set_jobs_page(std::string("c\n1"), items({}), std::nullopt);
    stub.set_outputs_page(std::nullopt, items({}), std::nullopt);
    edit_config([](Config& c) { c.download_kinds = {DownloadKind::Pdf}; });
    ASSERT_TRUE(run_mirror_cycle(*state).ok());
    const std::string session = "debug mvr_fetchwell_lib::session: ";
    const std::string pdf_id = mvr::test::SyncFixture::uuid(0, 2);
    for (const std::string& line : {
             session + "lavori: pagina cursore=- giorni=30: 2 voci, prossimo cursore=c\\n1",
             session + "lavori: pagina cursore=c\\n1 giorni=30: 0 voci, prossimo cursore=-",
             session + "output partner: pagina cursore=- giorni=30: 0 voci, prossimo cursore=-",
             session + "lavori: file f1.stl id=" + mvr::test::SyncFixture::uuid(0, 1) +
                 " di tipo stl non richiesto, saltato",
             session + "file " + pdf_id + ": scarico f2.stl in " + root.string(),
             session + "file " + pdf_id + ": scaricato e registrato in " + root.string(),
         })
        EXPECT_EQ(logs.count(line), 1u) << line;

    logs.clear();
    ASSERT_TRUE(run_mirror_cycle(*state).ok());
    EXPECT_EQ(logs.count(session + "file " + pdf_id + ": già registrato e presente in " + root.string()), 1u);

    for (const char* t : {mvr::logs::kLib, mvr::logs::kSession}) mvr::logs::get(t)->set_level(spdlog::level::info);
    logs.clear();
    ASSERT_TRUE(run_mirror_cycle(*state).ok());
    EXPECT_TRUE(logs.has("mirror: 2 file, 0 scaricati, 0 conflitti"));
    EXPECT_EQ(logs.count("debug "), 0u);
}

TEST_F(MirrorCycle, ClashesOfBothPassesAndTheirCounts) {
    write_file(root / "Lab/2026/12/J-1/f1.stl", "a different local file");
    stub.set_jobs_page(std::nullopt, items({job_file(1, "J-1"), job_file(2, "J-1")}), std::nullopt);
    const std::string out_body = "partner report";
    write_file(root / "Lab/J-1/_da-partner/clash.pdf", "local edit");
    stub.host_file("new.pdf", out_body);
    stub.host_file("clash.pdf", out_body);
    auto output = [&](int n, const std::string& name) {
        return nlohmann::json{{"job_output_file_id", mvr::test::SyncFixture::uuid(5, n)},
                              {"job_id", mvr::test::SyncFixture::uuid(1, 1)},
                              {"job_item_codice", "J-1"},
                              {"filename", name},
                              {"suggested_local_path", "Lab/J-1/_da-partner/" + name},
                              {"tipo", "report"},
                              {"partner_nome", "Partner"},
                              {"url", stub.base_url() + "/files/" + name},
                              {"size_bytes", out_body.size()},
                              {"sha256", mvr::test::BackendStub::sha256_hex(out_body)},
                              {"caricato_at", "2026-12-01T00:00:00+00:00"}};
    };
    stub.set_outputs_page(std::nullopt, items({output(1, "clash.pdf"), output(2, "new.pdf")}), std::nullopt);
    auto r = run_mirror_cycle(*state);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->downloaded, 2u);
    ASSERT_EQ(r->collisions.size(), 2u);
    EXPECT_EQ(r->collisions[0].filename, "f1.stl");
    EXPECT_EQ(r->collisions[1], (CollisionItem{"clash.pdf", root.string() + "/Lab/J-1/_da-partner/clash.pdf"}));
    EXPECT_TRUE(logs.has("mirror: 2 file, 1 scaricati, 1 conflitti"));
    EXPECT_EQ(read_file(root / "Lab/2026/12/J-1/f1.stl"), "a different local file");
    const auto items = [](const std::vector<StandingClash>& standing) {
        std::vector<CollisionItem> out;
        for (const auto& c : standing) out.push_back(c.item);
        return out;
    };
    EXPECT_EQ(items(r->standing), r->collisions);

    EXPECT_EQ(logs.count("filename_collision_with_content_mismatch"), 2u);
    EXPECT_TRUE(logs.has("mirror: 2 conflitti ancora aperti"));

    // The next cycles: the same clashes, known now. The summary counts the clashes found anew
    // (none) and tells them all as standing; the log names them again only a day after it last
    // did, and counts them in one line every cycle.
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        logs.clear();
        if (cycle == 2) clock->advance(kClashLogPeriodSeconds);
        auto again = run_mirror_cycle(*state);
        ASSERT_TRUE(again.ok());
        EXPECT_TRUE(again->collisions.empty());
        EXPECT_TRUE(logs.has("mirror: 2 file, 0 scaricati, 0 conflitti"));
        EXPECT_EQ(logs.count("filename_collision_with_content_mismatch"), cycle == 2 ? 2u : 0u);
        EXPECT_EQ(logs.count("mirror: 2 conflitti ancora aperti"), 1u);
        EXPECT_EQ(again->standing, r->standing);
    }
    // The user's file changes and still clashes: named at once.
    logs.clear();
    write_file(root / "Lab/2026/12/J-1/f1.stl", "another local edit");
    ASSERT_TRUE(run_mirror_cycle(*state).ok());
    EXPECT_EQ(logs.count("filename_collision_with_content_mismatch"), 1u);

    // The user puts the right content in place: that clash no longer stands.
    write_file(root / "Lab/J-1/_da-partner/clash.pdf", out_body);
    auto settled = run_mirror_cycle(*state);
    ASSERT_TRUE(settled.ok());
    ASSERT_EQ(settled->standing.size(), 1u);
    EXPECT_EQ(settled->standing[0].item.filename, "f1.stl");
}

// The write transactions the store has committed so far: the file change counter of its header
// (bytes 24 to 27), which SQLite moves by one with each.
std::uint32_t store_commits(const fs::path& db) {
    std::ifstream in(db, std::ios::binary);
    unsigned char b[28] = {};
    in.read(reinterpret_cast<char*>(b), sizeof b);
    return (std::uint32_t{b[24]} << 24) | (std::uint32_t{b[25]} << 16) | (std::uint32_t{b[26]} << 8) | b[27];
}

// A page of clashes that stand renews their rows in one write transaction, not one for each
// (each a sync of the store to disk).
TEST_F(MirrorCycle, APageOfStandingClashesRenewsTheirRowsInOneTransaction) {
    constexpr int kClashes = 40;
    nlohmann::json list = nlohmann::json::array();
    for (int i = 1; i <= kClashes; ++i) {
        list.push_back(job_file(i, "J-1"));
        write_file(root / ("Lab/2026/12/J-1/f" + std::to_string(i) + ".stl"), "the user's own " + std::to_string(i));
    }
    stub.set_jobs_page(std::nullopt, list, std::nullopt);
    auto first = run_mirror_cycle(*state);
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first->collisions.size(), static_cast<size_t>(kClashes));
    const fs::path db = root / ".mvr/synced.db";
    const std::uint32_t before = store_commits(db);
    auto again = run_mirror_cycle(*state);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->standing.size(), static_cast<size_t>(kClashes));
    EXPECT_LE(store_commits(db) - before, 1u);
    for (int i = 1; i <= kClashes; ++i) {
        auto row = synced(uuid(0, i));
        ASSERT_TRUE(row.has_value());
        EXPECT_TRUE(row->conflict);
    }
    // The user settles one: the next pass records it, and the others stay clashes.
    write_file(root / "Lab/2026/12/J-1/f1.stl", "body of f1.stl");
    ASSERT_TRUE(run_mirror_cycle(*state).ok());
    EXPECT_FALSE(synced(uuid(0, 1))->conflict);
    EXPECT_TRUE(synced(uuid(0, 2))->conflict);
}

TEST_F(MirrorCycle, RetentionRunsOnlyWhenSet) {
    write_file(root / "Lab/2000/01/J/x.stl", "old");
    ASSERT_TRUE(record_synced_file(state->store.lock()->db, uuid(0, 9), (root / "Lab/2000/01/J/x.stl").string(),
                                   test::BackendStub::sha256_hex("old"), SyncOutcome::Downloaded,
                                   "2000-01-01T00:00:00+00:00")
                    .ok());
    stub.set_jobs_page(std::nullopt, items({}), std::nullopt);
    ASSERT_TRUE(run_mirror_cycle(*state).ok());
    EXPECT_TRUE(fs::exists(root / "Lab/2000/01"));
    EXPECT_FALSE(logs.has("partizioni mensili rimosse"));
    edit_config([](Config& c) { c.retention_months = 1; });
    ASSERT_TRUE(run_mirror_cycle(*state).ok());
    EXPECT_FALSE(fs::exists(root / "Lab/2000/01"));
    EXPECT_TRUE(logs.has("info mvr_fetchwell_lib::session: retention: 1 partizioni mensili rimosse"));
    EXPECT_TRUE(fs::exists(root / ".mvr/synced.db"));
}

// A job still in the day window whose month folder is past the retention: the sweep would remove
// the file again, so no pass fetches it (it was fetched and swept in every pass).
TEST_F(MirrorCycle, NoPassFetchesAFileItsOwnSweepRemoves) {
    edit_config([](Config& c) { c.retention_months = 1; });
    auto old = job_file(1, "J-1");
    old["suggested_local_path"] = "Lab/2000/01/J-1/f1.stl";
    stub.set_jobs_page(std::nullopt, items({old, job_file(2, "J-2")}), std::nullopt);
    for (int pass = 0; pass < 2; ++pass) {
        auto r = run_mirror_cycle(*state);
        ASSERT_TRUE(r.ok()) << app_error_message(r.error());
        EXPECT_EQ(r->downloaded, pass == 0 ? 1u : 0u);
        EXPECT_EQ(r->jobs.size(), 2u);
    }
    EXPECT_EQ(stub.count("/files/f1.stl"), 0u);
    EXPECT_EQ(stub.count("/files/f2.stl"), 1u);
    EXPECT_FALSE(fs::exists(root / "Lab/2000/01/J-1/f1.stl"));
}

TEST_F(MirrorCycle, NoSessionAndNoUsableRoot) {
    state->signin.lock()->session.reset();
    auto r = run_mirror_cycle(*state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::NoSession);
    EXPECT_TRUE(stub.requests().empty());

    sign_in();
    edit_config([](Config& c) { c.root_dir = "relative"; });
    stub.set_jobs_page(std::nullopt, items({job_file(1, "J-1")}), std::nullopt);
    auto r2 = run_mirror_cycle(*state);
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(r2->downloaded, 0u);
    EXPECT_EQ(r2->jobs.size(), 1u);
    EXPECT_EQ(stub.count("/files/f1.stl"), 0u);
    EXPECT_TRUE(logs.has("warning mvr_fetchwell_lib::session: mirror: cartella radice 'relative' vuota o relativa"));
}

// The root folder (and the data folder inside it) moved away or deleted while the program
// runs: the next cycle opens a new store and the log file at their path and records there,
// and writes the settings in use there, so that the next start reads them.
TEST_F(MirrorCycle, AMovedOrDeletedRootGetsANewStoreAtItsPath) {
    edit_config([&](Config& c) {
        c.root_dir = root.string();
        c.poll_interval_min = 17;
    });
    const auto settings_at_path = [&] {
        auto c = config_from_json(read_file(root / ".mvr/config.json"));
        return c.ok() && c->poll_interval_min == 17 && c->root_dir == root.string();
    };
    int reopened = 0;
    mvr::logs::log_reopener() = [&] { ++reopened; };
    stub.set_jobs_page(std::nullopt, items({job_file(1, "J-1")}), std::nullopt);
    ASSERT_TRUE(run_mirror_cycle(*state).ok());
    EXPECT_EQ(reopened, 0);

    const auto recorded_at = [&](const fs::path& db_file) {
        auto db = open_database(db_file);
        EXPECT_TRUE(db.ok());
        auto row = lookup_synced_file(*db, mvr::test::SyncFixture::uuid(0, 1));
        return row.ok() && row->has_value();
    };
    fs::rename(root, home / "moved");
    auto r = run_mirror_cycle(*state);
    ASSERT_TRUE(r.ok()) << app_error_message(r.error());
    EXPECT_EQ(r->downloaded, 1u);
    EXPECT_EQ(read_file(root / "Lab/2026/12/J-1/f1.stl"), "body of f1.stl");
    EXPECT_TRUE(recorded_at(root / ".mvr/synced.db"));
    EXPECT_TRUE(settings_at_path());
    EXPECT_EQ(reopened, 1);
    EXPECT_EQ(logs.count("cartella dati " + (root / ".mvr").string() + " spostata o rimossa: archivio e log riaperti"),
              1u);
    EXPECT_FALSE(logs.has("non scaricato"));

    // Settled now: the next cycle neither reopens nor fetches again.
    ASSERT_TRUE(run_mirror_cycle(*state).ok());
    EXPECT_EQ(reopened, 1);
    EXPECT_EQ(stub.count("/files/f1.stl"), 2u);

    fs::remove_all(root);
    r = run_mirror_cycle(*state);
    ASSERT_TRUE(r.ok()) << app_error_message(r.error());
    EXPECT_EQ(r->downloaded, 1u);
    EXPECT_TRUE(recorded_at(root / ".mvr/synced.db"));
    EXPECT_TRUE(settings_at_path());
    EXPECT_EQ(reopened, 2);
    mvr::logs::log_reopener() = nullptr;
}

// A file trickled far under any real link's speed fails its attempts, and the cycle goes on
// with the next file and the partner outputs.
TEST_F(MirrorCycle, ATrickledFileFailsAndTheCycleGoesOn) {
    HttpClientOptions o;
    // The bound's time lowered, its speed as built. The trickle, a byte each 300 ms, would
    // take two windows.
    stub.reply("/pace", 200, "ok");
    const long window = mvr::test::stall_window_here(3, [&] {
        EXPECT_TRUE(HttpClient::create(o).value()->send({HttpMethod::Get, stub.base_url() + "/pace", {}, {}}).ok());
    });
    o.stall_seconds = window;
    state->client = HttpClient::create(o).value();
    auto slow = job_file(1, "J-1", 1, std::string(static_cast<std::size_t>(7 * window), 't'));
    stub.set_file_fault("f1.stl", mvr::test::FileFault::Trickle);
    stub.set_jobs_page(std::nullopt, items({slow, job_file(2, "J-1")}), std::nullopt);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run_mirror_cycle(*state);
    ASSERT_TRUE(r.ok()) << app_error_message(r.error());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10 * window));
    EXPECT_EQ(r->downloaded, 1u);
    EXPECT_EQ(stub.count("/files/f1.stl"), 3u);
    EXPECT_TRUE(logs.has("file f1.stl (id=" + mvr::test::SyncFixture::uuid(0, 1) + ") non scaricato"));
    EXPECT_TRUE(synced(mvr::test::SyncFixture::uuid(0, 2)).has_value());
    EXPECT_EQ(stub.count(kOutputs), 1u);
}

// Pages of files of many jobs: the pass holds no more job rows than twice the list's cap,
// and the list is still the one of the newest jobs, each with all of its files counted.
TEST_F(MirrorCycle, ManyJobsKeepTheJobMapBoundedAndTheListAsBefore) {
    edit_config([](Config& c) { c.download_kinds.clear(); });  // nothing downloaded
    constexpr int kJobCount = 1600, kFilesPerJob = 3, kPerPage = 700;
    const auto at = [](int second) {
        const std::time_t t = 1'780'000'000 + second;
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[40];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
        return std::string(text);
    };
    // File f of job j was made at second j * kFilesPerJob + f.
    const auto file_of = [&](int j, int f) {
        const int n = j * kFilesPerJob + f;
        auto item =
            stub.job_item(uuid(0, n), uuid(1, j), "J-" + std::to_string(j), "f" + std::to_string(n) + ".stl", "x");
        item["file_created_at"] = at(n);
        item["form_nome"] = "Form " + std::to_string(j);
        return item;
    };
    std::vector<JobRow> expected;
    for (int j = kJobCount - 1; j >= kJobCount - static_cast<int>(JOB_LIST_CAP); --j)
        expected.push_back(JobRow{"J-" + std::to_string(j), uuid(1, j), "Form " + std::to_string(j), "in_lavorazione",
                                  kFilesPerJob, at(j * kFilesPerJob + kFilesPerJob - 1),
                                  std::nullopt});  // nothing landed: no folder to open

    struct Order {
        const char* why;
        bool newest_first;
    };
    for (const Order order : {Order{"newest first: the newest jobs come before the rest", true},
                              Order{"oldest first: every job outgrows the ones before it", false}}) {
        SCOPED_TRACE(order.why);
        std::vector<nlohmann::json> all;
        for (int n = 0; n < kJobCount * kFilesPerJob; ++n) all.push_back(file_of(n / kFilesPerJob, n % kFilesPerJob));
        if (order.newest_first) std::reverse(all.begin(), all.end());
        const int pages = (static_cast<int>(all.size()) + kPerPage - 1) / kPerPage;
        for (int p = 0; p < pages; ++p) {
            nlohmann::json page = nlohmann::json::array();
            for (int i = p * kPerPage; i < std::min<int>((p + 1) * kPerPage, static_cast<int>(all.size())); ++i)
                page.push_back(all[i]);
            stub.set_jobs_page(p == 0 ? std::nullopt : std::optional<std::string>("p" + std::to_string(p)), page,
                               p + 1 == pages ? std::nullopt : std::optional<std::string>("p" + std::to_string(p + 1)));
        }

        std::size_t most_rows = 0;
        Config snapshot = *state->config.lock();
        auto pass = run_jobs_pass(*state, snapshot, ensure_session_token(*state).value(), std::nullopt,
                                  [&](const JobsPass& p) { most_rows = std::max(most_rows, p.map.rows.size()); });
        ASSERT_TRUE(pass.ok()) << app_error_message(pass.error());
        EXPECT_LE(most_rows, 2 * JOB_LIST_CAP);
        EXPECT_EQ(pass->files, static_cast<std::uint64_t>(kJobCount * kFilesPerJob));

        auto cycle = run_mirror_cycle(*state);  // the first of a run: a full cycle
        ASSERT_TRUE(cycle.ok()) << app_error_message(cycle.error());
        EXPECT_EQ(stored_jobs(), expected);
        state->last_full_sync_at = 0;
    }
}

// A hostile backend: 150 pages after the first, each with one file of a job of its own whose
// form name is 2 MiB (and whose folder is longer than any path). Each row keeps at most its
// text bounds, cut on a whole character, so the map stays a few hundred KiB instead of
// growing by 2 MiB a page.
TEST_F(MirrorCycle, HugeTextsOfJobRowsAreCutSoTheMapStaysSmall) {
    edit_config([](Config& c) { c.download_kinds.clear(); });
    constexpr int kPages = 150;
    std::string form = "x";  // one byte, then two-byte characters: the bound falls inside one
    while (form.size() < (std::size_t{2} << 20)) form += "\xC3\xA9";
    const std::string long_folder(8000, 'd');
    const auto item_of = [&](int n) {
        auto item = stub.job_item(uuid(0, n), uuid(1, n), "J-" + std::to_string(n), "f.stl", "x");
        item["form_nome"] = form;
        item["suggested_local_path"] = "Lab/" + long_folder + "/f" + std::to_string(n) + ".stl";
        return items({item});
    };
    stub.set_jobs_page(std::nullopt, item_of(0), std::string("gen-1"));
    stub.set_generated_jobs_pages(kPages, item_of);

    const auto bytes_of = [](const JobMap& map) {
        std::size_t total = 0;
        for (const auto& [key, row] : map.rows) {
            total += key.capacity() + row.codice.capacity() + row.job_id.capacity() + row.form_nome.capacity() +
                     row.stato.capacity() + row.updated_at.capacity() + (row.folder ? row.folder->capacity() : 0);
        }
        return total;
    };
    std::size_t most_bytes = 0;
    Config snapshot = *state->config.lock();
    auto pass = run_jobs_pass(*state, snapshot, ensure_session_token(*state).value(), 30,
                              [&](const JobsPass& p) { most_bytes = std::max(most_bytes, bytes_of(p.map)); });
    ASSERT_TRUE(pass.ok()) << app_error_message(pass.error());
    EXPECT_EQ(pass->files, static_cast<std::uint64_t>(kPages + 1));
    EXPECT_LT(most_bytes, std::size_t{1} << 20);

    const auto rows = job_rows_from_map(std::move(pass->map));
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kPages + 1));
    for (const auto& row : rows) {
        EXPECT_EQ(row.form_nome, form.substr(0, kJobTextBytes - 1)) << row.codice;  // not half a character
        EXPECT_FALSE(row.folder.has_value()) << row.codice;
    }
}

// A cursor is sent back in the request line: one beyond the bound refuses its page, as a page
// that does not decode would be, with a line in the log; one at the bound is followed.
TEST_F(MirrorCycle, ACursorLongerThanTheBoundRefusesItsPage) {
    struct Case {
        const char* why;
        std::size_t length;
        bool followed;
    };
    const Case cases[] = {
        {"at the bound", kMaxCursorBytes, true},
        {"one byte over", kMaxCursorBytes + 1, false},
        {"near a megabyte, which would hang the request", (1u << 20) - 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string cursor(c.length, 'c');
        stub.clear_requests();
        logs.clear();
        state->last_full_sync_at = 0;
        stub.set_jobs_page(std::nullopt, items({job_file(static_cast<int>(c.length % 1000), "J-1")}), cursor);
        stub.set_jobs_page(cursor, items({}), std::nullopt);
        auto r = run_mirror_cycle(*state);
        const auto reqs = stub.requests_to(kJobs);
        if (c.followed) {
            ASSERT_TRUE(r.ok()) << app_error_message(r.error());
            ASSERT_EQ(reqs.size(), 2u);
            EXPECT_EQ(reqs[1].params.at("cursor"), cursor);
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), AppError::network("error decoding response body"));
        EXPECT_EQ(reqs.size(), 1u);
        EXPECT_EQ(logs.count("error mvr_fetchwell_lib::session: mirror: cursore di " + std::to_string(c.length) +
                             " byte oltre il limite di 2048, pagina rifiutata"),
                  1u);
        EXPECT_EQ(stub.count("/files/f" + std::to_string(c.length % 1000) + ".stl"), 0u);  // its items are not handled
        EXPECT_EQ(state->last_full_sync_at.load(), 0);
        EXPECT_EQ(stub.count(kOutputs), 0u);
    }

    // The partner outputs pass refuses such a page the same way, and the cycle goes on.
    stub.set_jobs_page(std::nullopt, items({}), std::nullopt);
    stub.set_outputs_page(std::nullopt, items({}), std::string(kMaxCursorBytes + 1, 'o'));
    stub.clear_requests();
    auto r = run_mirror_cycle(*state);
    ASSERT_TRUE(r.ok()) << app_error_message(r.error());
    EXPECT_EQ(stub.count(kOutputs), 1u);
    EXPECT_TRUE(
        logs.has("error mvr_fetchwell_lib::session: outputs/mirror: cursore di 2049 byte oltre il limite di 2048, "
                 "pagina rifiutata"));
    EXPECT_TRUE(logs.has("output partner non sincronizzati: errore di rete: error decoding response body"));
}

// A log-out while a file comes: that file is not recorded, no further page or file is asked
// for, and the cycle ends without storing its list.
TEST_F(MirrorCycle, ALogOutEndsTheRunningPassAtItsNextStep) {
    mvr::test::KeychainLock keychain_lock;
    stub.set_jobs_page(std::nullopt, items({job_file(1, "J-1"), job_file(2, "J-1")}), std::string("p2"));
    stub.set_jobs_page(std::string("p2"), items({job_file(3, "J-2")}), std::nullopt);
    stub.hold("/files/f1.stl");
    auto r = log_out_while_held();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::NoSession);
    EXPECT_EQ(stub.count(kJobs), 1u);
    EXPECT_EQ(stub.count("/files/f2.stl"), 0u);
    EXPECT_EQ(stub.count("/files/f3.stl"), 0u);
    EXPECT_EQ(stub.count(kOutputs), 0u);
    for (int n : {1, 2, 3}) EXPECT_FALSE(synced(uuid(0, n)).has_value()) << n;
    EXPECT_TRUE(stored_jobs().empty());
    EXPECT_EQ(state->last_full_sync_at.load(), 0);
    EXPECT_TRUE(logs.has("info mvr_fetchwell_lib::session: mirror: sessione chiusa, interrompo la sincronizzazione"));
}

// A log-out while the partner outputs page comes: the jobs pass has ended well, but the list
// of the session that ended is not stored.
TEST_F(MirrorCycle, ALogOutDuringThePartnerOutputsPassStoresNoList) {
    mvr::test::KeychainLock keychain_lock;
    stub.set_jobs_page(std::nullopt, items({job_file(1, "J-1")}), std::nullopt);
    stub.hold(kOutputs);
    auto r = log_out_while_held();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::NoSession);
    EXPECT_EQ(stub.count(kJobs), 1u);
    EXPECT_TRUE(stored_jobs().empty());
}

// Every sign-in, of any account, makes the next cycle a full one: account B's files of the
// whole window come at once, although A had a full cycle an hour before.
TEST_F(MirrorCycle, ANewSignInMakesTheNextCycleFull) {
    mvr::test::KeychainLock keychain_lock;
    stub.add_user({"other@example.com", "pw2", std::nullopt, std::nullopt, std::nullopt});
    const auto days_asked = [&] {
        stub.clear_requests();
        auto r = run_mirror_cycle(*state);
        EXPECT_TRUE(r.ok()) << app_error_message(r.error());
        return stub.requests_to(kJobs).at(0).params.at("days");
    };
    EXPECT_EQ(days_asked(), "30");
    clock->advance(3600);
    EXPECT_EQ(days_asked(), "1");
    ASSERT_TRUE(end_session(*state).ok());
    ASSERT_TRUE(login_with_password(*state, "other@example.com", "pw2", false).ok());
    EXPECT_EQ(days_asked(), "30");
    clock->advance(60);
    EXPECT_EQ(days_asked(), "1");
    EXPECT_TRUE(end_session(*state).ok());
}

// A pass of the session before that ends after a log-out and a new sign-in does not mark the
// new session's full cycle as done.
TEST_F(MirrorCycle, AnOldPassEndingAfterANewSignInLeavesTheNextCycleFull) {
    mvr::test::KeychainLock keychain_lock;
    stub.add_user({"other@example.com", "pw2", std::nullopt, std::nullopt, std::nullopt});
    stub.hold(kJobs);  // its last page: the pass has looked at its session before asking for it
    auto old =
        log_out_while_held([&] { ASSERT_TRUE(login_with_password(*state, "other@example.com", "pw2", false).ok()); });
    ASSERT_FALSE(old.ok());
    EXPECT_EQ(old.error().kind(), AppError::Kind::NoSession);
    EXPECT_EQ(state->last_full_sync_at.load(), 0);

    stub.clear_requests();
    auto r = run_mirror_cycle(*state);
    ASSERT_TRUE(r.ok()) << app_error_message(r.error());
    EXPECT_EQ(stub.requests_to(kJobs).at(0).params.at("days"), "30");
    EXPECT_TRUE(end_session(*state).ok());
}
