#include "session/mirror_cycle.h"

#include <limits>

#include "lib/log.h"
#include "session/test_sync_fixture.h"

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
        {30, t0, 0, 30, true},          {0, t0, 0, 1, true},           {30, t0 + 86399, t0, 1, false},
        {30, t0 + 86400, t0, 30, true}, {7, t0, t0, 1, false},         {7, kMax, kMin, 7, true},
        {7, kMin, kMax, 1, false},
    };
    for (const auto& c : cases) {
        auto w = cycle_window(c.setting, c.now, c.last);
        EXPECT_EQ(w.days, c.days) << c.now << " " << c.last;
        EXPECT_EQ(w.full, c.full) << c.now << " " << c.last;
    }
}

class MirrorCycle : public mvr::test::SyncFixture {};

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
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + state->session->access_token);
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
    EXPECT_EQ(logs.count("warning mvr_fetchwell_lib::session: mirror: cursore ripetuto, interrompo la paginazione"), 1u);
    EXPECT_TRUE(logs.has("mirror: 2 file, 2 scaricati, 0 conflitti"));
    ASSERT_EQ(r->jobs.size(), 1u);
    EXPECT_EQ(r->jobs[0].file_count, 2u);
    EXPECT_EQ(state->last_full_sync_at.load(), clock->now_unix());
}

TEST_F(MirrorCycle, AnEndlessChainOfNewCursorsEndsAtThePageBound) {
    state->max_pages = 5;
    stub.set_jobs_page(std::nullopt, items({job_file(1, "J-1")}), std::string("c1"));
    stub.set_endless_cursors(true);
    auto r = run_mirror_cycle(*state);
    ASSERT_TRUE(r.ok()) << app_error_message(r.error());
    EXPECT_EQ(stub.count(kJobs), 5u);
    EXPECT_EQ(stub.count(kOutputs), 5u);
    EXPECT_EQ(logs.count("error mvr_fetchwell_lib::session: mirror: raggiunto il limite di 5 pagine, interrompo la paginazione"), 1u);
    EXPECT_EQ(logs.count("error mvr_fetchwell_lib::session: outputs/mirror: raggiunto il limite di 5 pagine, interrompo la paginazione"), 1u);
    // The cycle completes with what it has.
    EXPECT_TRUE(logs.has("mirror: 1 file, 1 scaricati, 0 conflitti"));
    EXPECT_EQ(r->downloaded, 1u);
    EXPECT_EQ(stored_jobs().size(), 1u);
    EXPECT_EQ(state->last_full_sync_at.load(), clock->now_unix());
}

TEST_F(MirrorCycle, APageThatFailsEndsTheCycleAndKeepsWhatWasDone) {
    const std::vector<JobRow> before = {JobRow{"OLD", "id", "f", "s", 1, "2020", std::nullopt}};
    {
        std::lock_guard<std::mutex> lock(state->jobs_mutex);
        state->jobs = before;
    }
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
}

TEST_F(MirrorCycle, RetentionRunsOnlyWhenSet) {
    write_file(root / "Lab/2000/01/J/x.stl", "old");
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

TEST_F(MirrorCycle, NoSessionAndNoUsableRoot) {
    {
        std::lock_guard<std::mutex> lock(state->session_lock);
        state->session.reset();
    }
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
    EXPECT_EQ(logs.count("cartella dati " + (root / ".mvr").string() + " spostata o rimossa: archivio e log riaperti"), 1u);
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
    o.stall_seconds = 1;  // the bound's time lowered; its speed as built
    state->client = HttpClient::create(o).value();
    auto slow = job_file(1, "J-1");
    stub.set_file_fault("f1.stl", mvr::test::FileFault::Trickle);
    stub.set_jobs_page(std::nullopt, items({slow, job_file(2, "J-1")}), std::nullopt);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run_mirror_cycle(*state);
    ASSERT_TRUE(r.ok()) << app_error_message(r.error());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    EXPECT_EQ(r->downloaded, 1u);
    EXPECT_EQ(stub.count("/files/f1.stl"), 3u);
    EXPECT_TRUE(logs.has("file f1.stl (id=" + mvr::test::SyncFixture::uuid(0, 1) + ") non scaricato"));
    EXPECT_TRUE(synced(mvr::test::SyncFixture::uuid(0, 2)).has_value());
    EXPECT_EQ(stub.count(kOutputs), 1u);
}
