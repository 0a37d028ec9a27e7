// Fault runs of whole mirror cycles against the HTTPS backend stand-in, with a real synced.db
// and a real folder tree: after each fault no file lies outside the root, no partial or
// corrupt file is in the tree, no row is lost or false, and the log says what happened.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "e2e/backend.h"
#include "http/http_client.h"
#include "session/app_state.h"
#include "session/mirror_cycle.h"
#include "support/log_capture.h"
#include "support/stall_window.h"
#include "support/temp_dir.h"

namespace mvr {
namespace {

namespace fs = std::filesystem;
using e2e::Fault;

std::string keys_dir() {
    const char* k = std::getenv("MVR_TEST_KEYS");
    return k ? k : std::string(MVR_SOURCE_DIR) + "/build-test/keys";
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Rows of synced_files read with a connection of our own: file_id -> outcome.
std::map<std::string, std::string> synced_rows(const fs::path& db_file) {
    std::map<std::string, std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT file_id, outcome FROM synced_files", -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW)
        rows[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
            reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// A folder with a file system mounted on it for the test's lifetime; needs root.
class Mount {
public:
    Mount(const fs::path& at, const char* options, unsigned long flags) : at_(at) {
        fs::create_directories(at);
        ok_ = ::mount("tmpfs", at.c_str(), "tmpfs", flags, options) == 0;
    }
    ~Mount() {
        if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool ok() const { return ok_; }

private:
    fs::path at_;
    bool ok_ = false;
};

class EngineFaults : public ::testing::Test {
protected:
    void SetUp() override {
        e2e::BackendOptions opt;
        opt.cert_file = keys_dir() + "/server.pem";
        opt.key_file = keys_dir() + "/server.key";
        backend = std::make_unique<e2e::Backend>(opt);
        ASSERT_TRUE(backend->start()) << "backend stand-in did not start (keys in " << keys_dir() << ")";
        root = home / "tree";
    }

    // Builds the state (after the test had its chance to prepare the root folder).
    [[nodiscard]] bool build(long stall_seconds = 120) {
        AppStateOptions o;
        o.api_base = backend->base_url() + "/api/v1";
        o.http.stall_seconds = stall_seconds;
        auto built = build_app_state(home.path(), o);
        if (!built.ok()) {
            ADD_FAILURE() << app_error_message(built.error());
            return false;
        }
        state = std::move(built).value();
        state->config.lock()->root_dir = root.string();
        Session s;
        s.access_token = backend->issue_access_token();
        s.me.email = "tecnico@lab1.example";
        s.expires_at = state->now_unix() + 3600;
        state->signin.lock()->session = s;
        return true;
    }

    // The stall bound for the tests of it (tests/support/stall_window.h).
    long stall_window() {
        return test::stall_window_here(2, [&] {
            auto fresh = HttpClient::create(HttpClientOptions{});
            ASSERT_TRUE(fresh.ok());
            EXPECT_TRUE(fresh.value()->send({HttpMethod::Get, backend->base_url() + "/__control/ping", {}, {}}).ok());
        });
    }

    SyncSummary cycle() {
        auto r = run_mirror_cycle(*state);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : app_error_message(r.error()));
        return r.ok() ? std::move(r).value() : SyncSummary{};
    }

    std::map<std::string, std::string> rows() { return synced_rows(state->data_dir / "synced.db"); }

    // The folder tree holds nothing but files the backend lists, each with its full content.
    void expect_tree_clean() {
        // The stand-in's threads are ended first. Its HTTP library is hidden from the race
        // checker (tests/tsan.supp), which therefore never sees it close a connection: a
        // folder the walk opens can take that descriptor's number, and the walk's close of it
        // would be reported against the stand-in's last write on the connection (a serving
        // thread still sending when the client gave up, say). The joins order those writes.
        backend->stop();
        ASSERT_TRUE(backend->start()) << "the stand-in did not listen again on its port";
        auto files = backend->listing();
        std::map<std::string, std::string> wanted(files.begin(), files.end());
        if (!fs::exists(root)) return;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (e.path().string().rfind(state->data_dir.string(), 0) == 0) continue;
            if (!e.is_regular_file()) continue;
            auto rel = fs::relative(e.path(), root).generic_string();
            auto it = wanted.find(rel);
            if (it == wanted.end()) {
                ADD_FAILURE() << "unexpected file in the tree: " << rel;
                continue;
            }
            EXPECT_EQ(read_all(e.path()), it->second) << "partial or corrupt: " << rel;
        }
    }

    // Each recorded row names a file that is on disk and is not a clash.
    void expect_rows_true() {
        for (const auto& [id, outcome] : rows()) EXPECT_NE(outcome, "conflict") << id;
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2((state->data_dir / "synced.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT local_path FROM synced_files", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            fs::path p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            EXPECT_TRUE(fs::is_regular_file(p)) << "row without its file: " << p;
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
    }

    test::TempDir home{"mvr-e2e"};
    fs::path root;
    std::unique_ptr<e2e::Backend> backend;
    std::unique_ptr<AppState> state;
    test::LogCapture log;
};

TEST_F(EngineFaults, BrokenDownloadsLeaveNothingBehindAndAreFetchedWhenMended) {
    struct Case {
        const char* file;
        Fault fault;
        const char* logged;
    };
    const Case cases[] = {
        {"arcata-superiore.stl", Fault::Reset, "file arcata-superiore.stl (id="},
        {"arcata-inferiore.stl", Fault::WrongSize, "dimensione inattesa per arcata-inferiore.stl"},
        {"prescrizione.pdf", Fault::WrongDigest, "sha256 mismatch per prescrizione.pdf"},
        {"foto-colore.jpg", Fault::Status404, "download HTTP 404 Not Found per foto-colore.jpg"},
        {"scansione.ply", Fault::Status500, "download HTTP 500 Internal Server Error per scansione.ply"},
    };
    for (const auto& c : cases) backend->set_fault(c.file, c.fault);
    ASSERT_TRUE(build());

    auto first = cycle();
    EXPECT_EQ(first.downloaded, 2u);  // note.txt and the partner output
    EXPECT_TRUE(first.collisions.empty());
    // A job none of whose files landed shows no folder to open; one with a file there does.
    const auto folder_of = [](const SyncSummary& s, const std::string& codice) {
        for (const auto& row : s.jobs)
            if (row.codice == codice) return row.folder.value_or("none");
        return std::string("no row");
    };
    EXPECT_EQ(folder_of(first, "CD34E"), "none");
    EXPECT_TRUE(fs::is_directory(folder_of(first, "EF56G"))) << folder_of(first, "EF56G");
    // The cycle says what it left for the next one, and the first reason.
    EXPECT_EQ(first.unfetched, 5u);
    ASSERT_TRUE(first.first_unfetched.has_value());
    EXPECT_TRUE(log.has(app_error_message(*first.first_unfetched))) << "the reason the log gave first";
    for (const auto& c : cases) {
        EXPECT_TRUE(log.has(c.logged)) << c.file;
        EXPECT_EQ(backend->downloads_started(c.file), 3) << c.file << ": three attempts";
        EXPECT_TRUE(log.has(std::string("download ") + c.file + " fallito (tentativo 2)")) << c.file;
    }
    expect_tree_clean();
    expect_rows_true();
    EXPECT_EQ(rows().size(), 2u);

    for (const auto& c : cases) backend->set_fault(c.file, Fault::None);
    auto second = cycle();
    EXPECT_EQ(second.downloaded, 5u);
    EXPECT_TRUE(fs::is_directory(folder_of(second, "CD34E"))) << folder_of(second, "CD34E");
    EXPECT_EQ(second.unfetched, 0u);
    EXPECT_FALSE(second.first_unfetched.has_value());
    EXPECT_TRUE(second.collisions.empty());
    expect_tree_clean();
    expect_rows_true();
    EXPECT_EQ(rows().size(), 7u);
}

TEST_F(EngineFaults, AFaultOnTheFirstAttemptRecoversWithinTheSameCall) {
    backend->set_fault("scansione.ply", Fault::Reset, 1);
    backend->set_fault("foto-colore.jpg", Fault::Status500, 2);
    ASSERT_TRUE(build());
    auto s = cycle();
    EXPECT_EQ(s.downloaded, 7u);
    EXPECT_EQ(backend->downloads_started("scansione.ply"), 2);
    EXPECT_EQ(backend->downloads_started("foto-colore.jpg"), 3);
    expect_tree_clean();
    expect_rows_true();
}

TEST_F(EngineFaults, AStalledTransferIsEndedByTheStallBoundAndRetried) {
    const long window = stall_window();
    backend->set_fault("prescrizione.pdf", Fault::Stall, 1);
    ASSERT_TRUE(build(window));
    auto t0 = std::chrono::steady_clock::now();
    auto s = cycle();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(s.downloaded, 7u);
    EXPECT_EQ(backend->downloads_started("prescrizione.pdf"), 2);
    EXPECT_TRUE(log.has("download prescrizione.pdf fallito (tentativo 1)"));
    EXPECT_LT(took, std::chrono::seconds(30 * window));  // the bound ended it, not the stand-in's ten minutes
    expect_tree_clean();
    expect_rows_true();
}

// The slow file takes at least two windows, at the stand-in's pace of Fault::Slow (a loaded
// machine only sends it slower), so that the bound judges it moving.
TEST_F(EngineFaults, ASlowButMovingTransferIsNotCut) {
    const long window = stall_window();
    backend->add_big_file(static_cast<std::size_t>(2 * window) * e2e::kSlowPieceBytes *
                          static_cast<std::size_t>(std::chrono::seconds(1) / e2e::kSlowPause));
    backend->set_fault("archivio-grande.stl", Fault::Slow);
    ASSERT_TRUE(build(window));
    auto s = cycle();
    EXPECT_EQ(s.downloaded, 8u);
    EXPECT_EQ(backend->downloads_started("archivio-grande.stl"), 1);
    expect_tree_clean();
}

TEST_F(EngineFaults, ACancelledDownloadLeavesNoPartialFileAndTheNextCycleCompletes) {
    // The closest the engine comes to the process dying mid-transfer: the client is stopped.
    backend->add_big_file(1024 * 1024);
    backend->set_fault("archivio-grande.stl", Fault::Slow);
    ASSERT_TRUE(build());
    std::thread t([&] { (void)run_mirror_cycle(*state); });
    for (int i = 0; i < 400 && backend->downloads_started("archivio-grande.stl") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    state->client->cancel_all();
    t.join();
    expect_tree_clean();
    expect_rows_true();
    EXPECT_EQ(rows().count("a0000000-0000-4000-8000-000000000008"), 0u);

    backend->set_fault("archivio-grande.stl", Fault::None);
    state.reset();
    ASSERT_TRUE(build());  // as after a restart: a new state on the same home
    auto s = cycle();
    EXPECT_TRUE(s.collisions.empty());
    expect_tree_clean();
    expect_rows_true();
    EXPECT_EQ(rows().size(), 8u);
}

TEST_F(EngineFaults, AFullDiskFailsOnlyTheFileThatDoesNotFitAndLeavesNoPartOfIt) {
    Mount m(root, "size=2m", 0);
    if (!m.ok()) GTEST_SKIP() << "mounting a tmpfs needs root";
    backend->add_big_file(3 * 1024 * 1024);
    ASSERT_TRUE(build());
    auto s = cycle();
    EXPECT_EQ(s.downloaded, 7u);
    EXPECT_TRUE(log.has("file archivio-grande.stl (id="));
    expect_tree_clean();
    expect_rows_true();
    EXPECT_EQ(rows().size(), 7u);

    // Again: the file still does not fit, is tried again and is never taken for a clash.
    auto again = cycle();
    EXPECT_EQ(again.downloaded, 0u);
    EXPECT_TRUE(again.collisions.empty());
    expect_tree_clean();
    expect_rows_true();
}

TEST_F(EngineFaults, AReadOnlyRootFolderRecordsNothing) {
    Mount m(root, "size=1m", MS_RDONLY);
    if (!m.ok()) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_TRUE(build());
    auto s = cycle();
    EXPECT_EQ(s.downloaded, 0u);
    EXPECT_TRUE(s.collisions.empty());
    EXPECT_GE(log.count(" non scaricato: "), 6u);
    EXPECT_TRUE(rows().empty());
}

TEST_F(EngineFaults, TwoCyclesAtOnceSettleEveryFileOnceWithoutClashes) {
    backend->set_mirror_delay(200);
    backend->add_big_file(512 * 1024);
    ASSERT_TRUE(build());
    Result<SyncSummary> a = AppError::no_session(), b = AppError::no_session();
    std::thread ta([&] { a = run_mirror_cycle(*state); });
    std::thread tb([&] { b = run_mirror_cycle(*state); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_GE(backend->max_concurrent_mirror(), 2);
    EXPECT_TRUE(a.value().collisions.empty());
    EXPECT_TRUE(b.value().collisions.empty());
    EXPECT_FALSE(log.has("filename_collision_with_content_mismatch"));
    expect_tree_clean();
    expect_rows_true();
    EXPECT_EQ(rows().size(), 8u);
    // A third cycle finds everything settled.
    auto c = cycle();
    EXPECT_EQ(c.downloaded, 0u);
    EXPECT_TRUE(c.collisions.empty());
}

TEST_F(EngineFaults, APageThatFailsEndsTheCycleAndKeepsWhatWasWritten) {
    ASSERT_TRUE(build());
    auto first = cycle();
    ASSERT_EQ(first.downloaded, 7u);
    backend->set_mirror_status(502);
    auto r = run_mirror_cycle(*state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(app_error_message(r.error()).find("mirror HTTP 502 Bad Gateway") != std::string::npos, true)
        << app_error_message(r.error());
    expect_tree_clean();
    expect_rows_true();
    EXPECT_EQ(rows().size(), 7u);
}

}  // namespace
}  // namespace mvr
