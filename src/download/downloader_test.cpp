#include "download/downloader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <thread>

#include "base/log_escape.h"
#include "db/database.h"
#include "download/local_path.h"
#include "download/test_faulty_fs.h"
#include "support/backend_stub.h"
#include "support/bytes_read.h"
#include "support/log_capture.h"
#include "support/plain_http_server.h"
#include "support/temp_dir.h"
#include "support/tree_walk.h"

namespace fs = std::filesystem;
using namespace mvr;
using mvr::test::BackendStub;
using mvr::test::bytes_read;
using mvr::test::FileFault;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}
void write_file(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}
// Every entry below `dir` but the data folder, so that a stray temporary file shows. Walked
// with walk_tree: the stand-in may still be closing the connection of a failed transfer.
std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : mvr::test::walk_tree(dir)) {
        std::string rel = fs::relative(e.path, dir).string();
        if (rel.rfind(".mvr", 0) != 0) out.push_back(std::move(rel));  // the data folder
    }
    std::sort(out.begin(), out.end());
    return out;
}

class Downloader : public ::testing::Test {
protected:
    void SetUp() override {
        data_dir = home / "Mevrano" / ".mvr";
        auto opened = open_database(data_dir / "synced.db");
        ASSERT_TRUE(opened.ok()) << app_error_message(opened.error());
        db.emplace(std::move(opened).value());
        auto client = HttpClient::create({});
        ASSERT_TRUE(client.ok()) << app_error_message(client.error());
        state.emplace(DownloadState{data_dir, std::move(client).value(), db->ref(), paths_in_use.ref(), paths_freed,
                                    session_epoch, clash_digests.ref()});
        root = home / "Mevrano";
    }
    DownloadRequest request(const std::string& content, const std::string& rel = "Lab\\2025\\03\\J-1\\part.stl",
                            const std::string& name = "part.stl", FileFault fault = FileFault::None,
                            const std::string& host_name = "") {
        DownloadRequest r;
        r.file_id = "0a0a0a0a-0000-0000-0000-000000000001";
        r.suggested_local_path = rel;
        r.filename = name;
        r.url = stub.host_file(host_name.empty() ? name : host_name, content, fault);
        r.size_bytes = static_cast<std::int64_t>(content.size());
        r.sha256 = BackendStub::sha256_hex(content);
        return r;
    }
    Result<DownloadResult> run(const DownloadRequest& r) { return download_mirror_file(*state, root, r); }
    // One case of a table: its own file in `folder` (the root when empty) and its own id
    // `0a0a0a0a-…-<k>`, so that the cases share no row.
    struct CaseFile {
        DownloadRequest req;
        fs::path local;
    };
    CaseFile case_file(const std::string& content, const std::string& folder, const std::string& name, int k) {
        const std::string rel = folder.empty() ? name : folder + "/" + name;
        CaseFile c{request(content, rel, name), root / rel};
        c.req.file_id = fmt::format("0a0a0a0a-0000-0000-0000-{:012}", k);
        return c;
    }
    std::optional<SyncedFileLookup> row(const std::string& id) {
        auto r = lookup_synced_file(*state->db.lock(), id);
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : std::nullopt;
    }
    void record(const std::string& id, const std::string& path, SyncOutcome o) {
        ASSERT_TRUE(
            record_synced_file(*state->db.lock(), id, path, std::string(64, '0'), o, "2020-01-01T00:00:00+00:00").ok());
    }

    mvr::test::TempDir home;
    BackendStub stub;
    // The parts of the program's state that a download uses.
    fs::path data_dir;
    std::optional<Guarded<Database>> db;
    Guarded<std::set<std::string>> paths_in_use;
    std::condition_variable paths_freed;
    std::atomic<std::uint64_t> session_epoch{0};
    Guarded<ClashDigests> clash_digests;
    std::optional<DownloadState> state;
    fs::path root;
    mvr::test::LogCapture logs;
};

}  // namespace

TEST_F(Downloader, StateTable) {
    enum class Before { None, Settled, SettledElsewhere, Conflict };
    enum class Dest { Missing, Same, Other, OtherNoSha };
    struct Case {
        const char* name;
        Before before;
        Dest dest;
        SyncOutcome outcome;
        bool collision, fetched, conflict_after;
    };
    const Case cases[] = {
        {"new file", Before::None, Dest::Missing, SyncOutcome::Downloaded, false, true, false},
        {"present, same", Before::None, Dest::Same, SyncOutcome::Idempotent, false, false, false},
        {"present, other", Before::None, Dest::Other, SyncOutcome::Conflict, true, false, true},
        {"present, no digest", Before::None, Dest::OtherNoSha, SyncOutcome::Conflict, true, false, true},
        // The shortcut does not hash: other content still answers Idempotent.
        {"settled, present", Before::Settled, Dest::Other, SyncOutcome::Idempotent, false, false, false},
        {"settled, deleted", Before::Settled, Dest::Missing, SyncOutcome::Downloaded, false, true, false},
        {"moved, same at new path", Before::SettledElsewhere, Dest::Same, SyncOutcome::Idempotent, false, false, false},
        {"moved, other at new path", Before::SettledElsewhere, Dest::Other, SyncOutcome::Conflict, true, false, true},
        {"moved, missing at new path", Before::SettledElsewhere, Dest::Missing, SyncOutcome::Downloaded, false, true,
         false},
        {"known clash, still other", Before::Conflict, Dest::Other, SyncOutcome::Conflict, false, false, true},
        {"known clash, now same", Before::Conflict, Dest::Same, SyncOutcome::Idempotent, false, false, false},
        {"known clash, removed", Before::Conflict, Dest::Missing, SyncOutcome::Downloaded, false, true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = "solid body " + std::to_string(n);
        const std::string rel = "Lab\\2025\\03\\J-" + std::to_string(n) + "\\part.stl";
        auto req = request(content, rel, "part" + std::to_string(n) + ".stl");
        req.file_id = "0a0a0a0a-0000-0000-0000-0000000000" + std::to_string(10 + n);
        ++n;
        const std::string local = root.string() + "/Lab/2025/03/J-" + std::to_string(n - 1) + "/part.stl";
        if (c.dest == Dest::OtherNoSha) req.sha256.reset();
        if (c.dest == Dest::Same) write_file(local, content);
        if (c.dest == Dest::Other || c.dest == Dest::OtherNoSha) write_file(local, "something else");
        const std::string before_disk = fs::exists(local) ? read_file(local) : "";
        if (c.before == Before::Settled) record(req.file_id, local, SyncOutcome::Downloaded);
        if (c.before == Before::SettledElsewhere) {
            write_file(root / ("old" + std::to_string(n)) / "part.stl", "old");
            record(req.file_id, (root / ("old" + std::to_string(n)) / "part.stl").string(), SyncOutcome::Idempotent);
        }
        if (c.before == Before::Conflict) record(req.file_id, local, SyncOutcome::Conflict);
        stub.clear_requests();
        logs.clear();

        auto r = run(req);
        ASSERT_TRUE(r.ok()) << app_error_message(r.error());
        EXPECT_EQ(r->outcome, c.outcome);
        ASSERT_EQ(r->collision.has_value(), c.collision);
        if (c.collision) {
            EXPECT_EQ(*r->collision, (CollisionItem{req.filename, local}));
        }
        EXPECT_EQ(stub.count("/files/" + req.filename), c.fetched ? 1u : 0u);
        auto after = row(req.file_id);
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->conflict, c.conflict_after);
        EXPECT_EQ(after->local_path, local);
        // Fetched content lands; an existing file is never overwritten.
        EXPECT_EQ(read_file(local), c.fetched ? content : before_disk);
        EXPECT_EQ(fs::exists(root / ("old" + std::to_string(n)) / "part.stl"), c.before == Before::SettledElsewhere);
        if (c.outcome == SyncOutcome::Conflict) {
            EXPECT_EQ(logs.has("error mvr_fetchwell_lib::session: filename_collision_with_content_mismatch file_id=" +
                               req.file_id + " path=" + local),
                      c.dest == Dest::Other);
            EXPECT_EQ(logs.has("warning mvr_fetchwell_lib::session: filename_exists_no_remote_sha file_id=" +
                               req.file_id + " path=" + local),
                      c.dest == Dest::OtherNoSha);
        }
    }
}

// Two cycles listing the same file at once: the second must find the first one's row and
// file, not take the fresh file for a clash (a file without a remote digest is the worst
// case: any file already there counts as a clash).
TEST_F(Downloader, SameFileFromTwoCyclesAtOnce) {
    auto req = request("slow body", "Lab\\2025\\03\\J-1\\note.txt", "note.txt", FileFault::Slow);
    req.sha256.reset();
    std::optional<Result<DownloadResult>> a, b;
    std::thread first([&] { a.emplace(run(req)); });
    std::thread second([&] { b.emplace(run(req)); });
    first.join();
    second.join();
    ASSERT_TRUE(a->ok() && b->ok());
    std::multiset<SyncOutcome> outcomes{(*a)->outcome, (*b)->outcome};
    EXPECT_EQ(outcomes, (std::multiset<SyncOutcome>{SyncOutcome::Downloaded, SyncOutcome::Idempotent}));
    EXPECT_FALSE((*a)->collision || (*b)->collision);
    EXPECT_EQ(stub.count("/files/note.txt"), 1u);
    auto after = row(req.file_id);
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->conflict);
    EXPECT_EQ(read_file(root / "Lab/2025/03/J-1/note.txt"), "slow body");
}

// A file the user puts at the destination while the body is coming is kept, and counts as
// a clash like one that was there before.
TEST_F(Downloader, FileAppearingDuringTheDownloadIsKept) {
    auto req = request("slow body", "Lab\\2025\\03\\J-1\\part.stl", "part.stl", FileFault::Slow);
    const fs::path dest = root / "Lab/2025/03/J-1/part.stl";
    std::optional<Result<DownloadResult>> r;
    std::atomic<bool> ended{false};
    std::thread download([&] {
        r.emplace(run(req));
        ended = true;
    });
    const auto temp_file_there = [&] {
        std::error_code ec;
        for (auto& e : fs::directory_iterator(dest.parent_path(), ec))
            if (e.path().extension() == ".part") return true;
        return false;
    };
    // The body is slow, so its temporary file shows before the download ends, however long a
    // loaded machine takes to connect.
    while (!temp_file_there() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool seen = temp_file_there();
    if (seen) write_file(dest, "the user's own");
    download.join();
    ASSERT_TRUE(seen) << "the download ended before its temporary file was seen";
    ASSERT_TRUE(r->ok()) << app_error_message(r->error());
    EXPECT_EQ((*r)->outcome, SyncOutcome::Conflict);
    EXPECT_EQ((*r)->collision, (CollisionItem{req.filename, dest.string()}));
    EXPECT_EQ(read_file(dest), "the user's own");
    EXPECT_EQ(tree(root), (std::vector<std::string>{"Lab", "Lab/2025", "Lab/2025/03", "Lab/2025/03/J-1",
                                                    "Lab/2025/03/J-1/part.stl"}));
    EXPECT_EQ(stub.count("/files/part.stl"), 1u);
    EXPECT_TRUE(row(req.file_id)->conflict);
}

TEST_F(Downloader, ShortcutLeavesTheRowAlone) {
    auto req = request("abc");
    ASSERT_EQ(run(req)->outcome, SyncOutcome::Downloaded);
    // Replace the row's digest; a shortcut must not record again.
    const std::string local = root.string() + "/Lab/2025/03/J-1/part.stl";
    record(req.file_id, local, SyncOutcome::Idempotent);
    ASSERT_EQ(run(req)->outcome, SyncOutcome::Idempotent);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home / "Mevrano/.mvr/synced.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT updated_at FROM synced_files", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "2020-01-01T00:00:00+00:00");
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST_F(Downloader, ThreeAttemptsThenTheLastError) {
    std::string body;
    for (int i = 0; i < 1000; ++i) body += "\xC3\xA9";  // 1,000 characters, 2,000 bytes
    auto req = request("content", "J\\a.stl", "bad\nname.stl", FileFault::None, "missing.stl");
    stub.reply("/files/missing.stl", 404, body);
    auto r = run(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Backend);
    std::string first200;
    for (int i = 0; i < 200; ++i) first200 += "\xC3\xA9";
    EXPECT_EQ(r.error().text(), "download HTTP 404 Not Found per bad\nname.stl: " + first200);
    EXPECT_EQ(stub.count("/files/missing.stl"), 3u);
    EXPECT_EQ(logs.count("warning mvr_fetchwell_lib::session: download bad\\nname.stl fallito (tentativo "), 2u);
    EXPECT_TRUE(
        logs.has("(tentativo 2): risposta inattesa dal backend: download HTTP 404 Not Found per bad\\nname.stl"));
    EXPECT_FALSE(row(req.file_id).has_value());
    EXPECT_TRUE(tree(root).empty());
}

TEST_F(Downloader, ErrorReplyTexts) {
    const std::string fffd = "\xEF\xBF\xBD";
    auto times = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        int status;
        std::string body;
        std::string text;  // after "download HTTP "
    } cases[] = {
        {425, "", "425 Too Early per e.stl: "},
        {599, "x", "599 <unknown status code> per e.stl: x"},
        // Each maximal ill-formed subpart is one replacement: an overlong form, a surrogate
        // and a value past U+10FFFF are one per byte, a cut sequence is one for all of it.
        {404,
         "a\xE0\x80\x80"
         "b\xED\xA0\x80"
         "c\xF4\x90\x80\x80"
         "d\xE2\x82"
         "e\xC0\xAF",
         "404 Not Found per e.stl: a" + times(fffd, 3) + "b" + times(fffd, 3) + "c" + times(fffd, 4) + "d" + fffd +
             "e" + times(fffd, 2)},
        // The 200-character cut counts those replacements.
        {404, times("\xE0\x80\x80", 100) + std::string(200, 'x'), "404 Not Found per e.stl: " + times(fffd, 200)},
    };
    for (const auto& c : cases) {
        auto req = request("content", "J/e.stl", "e.stl", FileFault::None, "err.stl");
        stub.reply("/files/err.stl", c.status, c.body);
        auto r = run(req);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "download HTTP " + c.text) << c.status;
    }

    // An error reply whose body breaks off gives an empty text, not the part that came.
    stub.clear_faults();
    auto req = request("the server's own message, cut short", "J/m.stl", "m.stl", FileFault::ServerErrorMidBody);
    auto r = run(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Backend);
    EXPECT_EQ(r.error().text(), "download HTTP 500 Internal Server Error per m.stl: ");
    EXPECT_TRUE(tree(root).empty());
}

TEST_F(Downloader, RetriesRecoverAndTokenStatusesAreOrdinary) {
    auto req = request("payload", "J/x.stl", "x.stl", FileFault::ServerError);
    stub.set_file_fault("x.stl", FileFault::ServerError, 2);
    auto r = run(req);
    ASSERT_TRUE(r.ok()) << app_error_message(r.error());
    EXPECT_EQ(r->outcome, SyncOutcome::Downloaded);
    EXPECT_EQ(stub.count("/files/x.stl"), 3u);
    EXPECT_EQ(logs.count("download x.stl fallito"), 2u);

    auto req2 = request("payload2", "J/y.stl", "y.stl");
    stub.fail("/files/y.stl", 401);
    auto r2 = run(req2);
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().kind(), AppError::Kind::Backend);
    EXPECT_EQ(r2.error().text().rfind("download HTTP 401 Unauthorized per y.stl: ", 0), 0u);
    EXPECT_EQ(stub.count("/files/y.stl"), 3u);
    for (const auto& q : stub.requests_to("/files/y.stl")) EXPECT_EQ(q.header("authorization"), "");
}

TEST_F(Downloader, SizeChecks) {
    // A short body fails all three attempts with the size message.
    auto req = request(std::string(1000, 'a'), "J/s.stl", "s.stl", FileFault::WrongSize);
    auto r = run(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), AppError::io("dimensione inattesa per s.stl: attesi 1000 byte, ricevuti 500"));
    EXPECT_EQ(stub.count("/files/s.stl"), 3u);
    EXPECT_TRUE(tree(root).empty());
    // Size 0 skips the check.
    req.size_bytes = 0;
    req.sha256.reset();
    ASSERT_EQ(run(req)->outcome, SyncOutcome::Downloaded);
    EXPECT_EQ(read_file(root / "J/s.stl").size(), 500u);

    // A body longer than announced is cut off as soon as it passes the size.
    const std::string big(8 << 20, 'b');
    auto req2 = request(big, "K/big.stl", "big.stl");
    req2.size_bytes = 1000;
    auto r2 = run(req2);
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().text().rfind("dimensione inattesa per big.stl: attesi 1000 byte, ricevuti ", 0), 0u);
    const auto got = std::stoull(r2.error().text().substr(r2.error().text().rfind(' ') + 1));
    EXPECT_GT(got, 1000u);
    EXPECT_LT(got, big.size());
    EXPECT_FALSE(fs::exists(root / "K"));
}

TEST_F(Downloader, DigestChecks) {
    // A body of several buffers is hashed and written beside the transfer: same rules.
    std::string large((3 << 20) + 12345, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 + (i >> 11));
    auto bad_large = request(large, "L/bad.stl", "bad.stl", FileFault::WrongDigest);
    auto rl = run(bad_large);
    ASSERT_FALSE(rl.ok());
    EXPECT_EQ(rl.error(), AppError::io("sha256 mismatch per bad.stl"));
    EXPECT_FALSE(fs::exists(root / "L"));
    ASSERT_EQ(run(request(large, "L/good.stl", "good.stl"))->outcome, SyncOutcome::Downloaded);
    EXPECT_EQ(read_file(root / "L/good.stl"), large);

    auto req = request("digest me", "J/d.stl", "d.stl", FileFault::WrongDigest);
    auto r = run(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), AppError::io("sha256 mismatch per d.stl"));
    EXPECT_FALSE(fs::exists(root / "J/d.stl"));

    auto up = request("upper", "J/u.stl", "u.stl");
    for (auto& ch : *up.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(run(up)->outcome, SyncOutcome::Downloaded);

    auto empty = request("empty digest", "J/e.stl", "e.stl");
    empty.sha256 = "";
    EXPECT_EQ(run(empty).error(), AppError::io("sha256 mismatch per e.stl"));
}

TEST_F(Downloader, BrokenTransferLeavesNoPartialFile) {
    auto req = request(std::string(200000, 'z'), "J/p.stl", "p.stl", FileFault::ResetMidBody);
    auto r = run(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
    EXPECT_TRUE(tree(root).empty());
    // The next call downloads it: no half file to clash with.
    stub.set_file_fault("p.stl", FileFault::None);
    auto again = run(req);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->outcome, SyncOutcome::Downloaded);
    EXPECT_FALSE(again->collision.has_value());
}

TEST_F(Downloader, FailedWriteOfALargeBodyLeavesNoFile) {
    // The file size limit makes the write of the second buffer fail (EFBIG instead of SIGXFSZ).
    std::string large((3 << 20) + 777, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + (i >> 13));
    const auto req = request(large, "W/big.stl", "big.stl");
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = (3 << 20) / 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = run(req);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    EXPECT_TRUE(tree(root).empty());
    EXPECT_FALSE(row(req.file_id).has_value());

    ASSERT_EQ(run(req)->outcome, SyncOutcome::Downloaded);
    EXPECT_EQ(read_file(root / "W/big.stl"), large);
}

TEST_F(Downloader, UnsafePathsAreRefused) {
    const char* paths[] = {"a/../b.stl",        "..\\b.stl", "\\abs\\b.stl",          "/abs/b.stl",
                           "C:\\x\\b.stl",      "C:b.stl",   "\\\\srv\\share\\b.stl", ".mvr/synced.db",
                           ".mvr\\config.json", "./.mvr/x"};
    for (const char* p : paths) {
        SCOPED_TRACE(p);
        auto req = request("x", p, "b.stl");
        logs.clear();
        auto r = run(req);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->outcome, SyncOutcome::Conflict);
        EXPECT_FALSE(r->collision.has_value());
        EXPECT_EQ(logs.count(std::string("error mvr_fetchwell_lib::session: outbound_unsafe_path file_id=") +
                             req.file_id + " path='" + p + "'"),
                  1u);
        EXPECT_FALSE(row(req.file_id).has_value());
    }
    EXPECT_EQ(stub.count("/files/b.stl"), 0u);
    EXPECT_TRUE(tree(root).empty());

    // Names the file system cannot hold, refused the same way; the log line stays short.
    const std::string name_max(255, 'n');
    std::string deep;
    while (deep.size() < 4100) deep += "folder-of-twenty-ch/";
    for (const std::string& p : {"J/" + std::string(256, 'n') + ".stl", "J/" + std::string(1 << 20, 'n'),
                                 std::string(300, 'd') + "/b.stl", deep + "b.stl"}) {
        SCOPED_TRACE(p.size());
        auto req = request("x", p, "b.stl");
        logs.clear();
        auto r = run(req);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->outcome, SyncOutcome::Conflict);
        EXPECT_EQ(logs.count("error mvr_fetchwell_lib::session: outbound_unsafe_path file_id=" + req.file_id), 1u);
        for (const auto& line : logs.lines()) EXPECT_LT(line.size(), 2 * kLogTextMax);
        EXPECT_FALSE(row(req.file_id).has_value());
    }
    EXPECT_EQ(stub.count("/files/b.stl"), 0u);
    EXPECT_TRUE(tree(root).empty());
    auto longest = request("ok", "J/" + name_max, "longest.stl");
    longest.file_id = "id-longest";
    EXPECT_EQ(run(longest)->outcome, SyncOutcome::Downloaded);
    EXPECT_EQ(read_file(root / "J" / name_max), "ok");

    for (const char* p : {"./a/b.stl", "a//c.stl"}) {
        auto req = request("ok", p, "ok.stl");
        req.file_id = std::string("id-") + p;
        EXPECT_EQ(run(req)->outcome, SyncOutcome::Downloaded) << p;
    }
    EXPECT_EQ(read_file(root / "a/b.stl"), "ok");
    EXPECT_EQ(row("id-./a/b.stl")->local_path, root.string() + "/./a/b.stl");
    EXPECT_EQ(read_file(root / "a/c.stl"), "ok");
}

// A link on the way is refused before any request, whether a file lies behind it or not,
// and wherever it leads.
TEST_F(Downloader, LinksOnTheWayAreRefusedBeforeAnyRequest) {
    const fs::path outside = home / "outside";
    fs::create_directories(outside / "J");
    fs::create_directories(root / "Real/J");
    fs::create_directories(root / "Lab/2025");
    fs::create_symlink(root / "Real", root / "Inside");
    fs::create_symlink(outside, root / "Out");
    fs::create_symlink(root / "Real", root / "Lab/2025/03");
    write_file(root / "Real/J/there.stl", "there");
    write_file(outside / "J/there.stl", "there");
    const struct {
        const char* rel;
        const char* link;
    } cases[] = {
        {"Inside/J/missing.stl", "Inside"}, {"Inside/J/there.stl", "Inside"},
        {"Inside\\J\\there.stl", "Inside"}, {"Out/J/missing.stl", "Out"},
        {"Out/J/there.stl", "Out"},         {"./Lab//2025/03/J/there.stl", "Lab/2025/03"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        auto req = request("there", c.rel, "there.stl");
        req.file_id = "id-" + std::to_string(n++);
        logs.clear();
        auto r = run(req);
        ASSERT_TRUE(r.ok()) << app_error_message(r.error());
        EXPECT_EQ(r->outcome, SyncOutcome::Conflict);
        EXPECT_FALSE(r->collision.has_value());
        EXPECT_EQ(logs.count("error mvr_fetchwell_lib::session: outbound_unsafe_path file_id=" + req.file_id +
                             " path='" + c.rel + "' link=" + root.string() + "/" + c.link),
                  1u);
        EXPECT_EQ(logs.lines().size(), 1u);
        EXPECT_FALSE(row(req.file_id).has_value());
    }
    EXPECT_EQ(stub.count("/files/there.stl"), 0u);
    EXPECT_EQ(tree(outside), (std::vector<std::string>{"J", "J/there.stl"}));
    EXPECT_EQ(tree(root / "Real"), (std::vector<std::string>{"J", "J/there.stl"}));

    // The real folder itself is fine; a file where a folder belongs fails before a request.
    ASSERT_EQ(run(request("there", "Real/J/there.stl", "there.stl"))->outcome, SyncOutcome::Idempotent);
    write_file(root / "Flat", "a file");
    auto r = run(request("x", "Flat/J/x.stl", "x.stl"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), from_errno(ENOTDIR));
    EXPECT_EQ(stub.count("/files/x.stl"), 0u);
}

// A folder that becomes a link between two passes is refused by the next one: what a pass
// learnt of its folders ends with it.
TEST_F(Downloader, EachPassLooksAtItsFoldersAgain) {
    {
        DestinationRoot pass(root, state->data_dir);
        ASSERT_EQ(download_mirror_file(*state, pass, request("one", "Lab/J/a.stl", "a.stl"))->outcome,
                  SyncOutcome::Downloaded);
    }
    fs::rename(root / "Lab", root / "Moved");
    fs::create_symlink(root / "Moved", root / "Lab");
    DestinationRoot pass(root, state->data_dir);
    auto r = download_mirror_file(*state, pass, request("one", "Lab/J/a.stl", "a.stl"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->outcome, SyncOutcome::Conflict);
    EXPECT_TRUE(logs.has("link=" + (root / "Lab").string()));
}

TEST_F(Downloader, EmptyPathAndRootProblems) {
    auto req = request("x", "", "x.stl");
    fs::create_directories(root);
    auto r = run(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    EXPECT_FALSE(row(req.file_id).has_value());

    for (const char* bad : {"", "relative/root"}) {
        auto r2 = download_mirror_file(*state, bad, request("x", "J/x.stl", "x.stl"));
        ASSERT_FALSE(r2.ok());
        EXPECT_EQ(r2.error().kind(), AppError::Kind::Io);
    }
    EXPECT_EQ(stub.count("/files/x.stl"), 0u);
}

TEST_F(Downloader, OnlyHttpAddressesAreFetched) {
    stub.add_redirect("/files/elsewhere", "file:///etc/hostname");
    auto req = request("x", "J/r.stl", "r.stl");
    req.url = stub.base_url() + "/files/elsewhere";
    auto r = run(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Network);
    req.url = "file:///etc/hostname";
    EXPECT_EQ(run(req).error().kind(), AppError::Kind::Network);
    // An https address that redirects down to http: nothing is fetched in clear, though the
    // plain server answers the very bytes the record names, whatever redirect leads there.
    mvr::test::PlainHttpServer plain;
    auto clear = request("in clear", "J/c.stl", "c.stl");
    const std::string target = plain.url("/files/c.stl");
    const struct {
        const char* from;
        int status;
        std::string location;
    } downs[] = {
        {"/files/down", 302, target},
        {"/files/down-300", 300, target},  // every 3xx with a Location is followed
        {"/files/down-305", 305, target},
        {"/files/down-399", 399, target},
        {"/files/down-vt", 301, "\v" + target},  // blanks of every kind before the address are skipped
        {"/files/down-ff", 302, "\f" + target},
    };
    for (const auto& d : downs) {
        SCOPED_TRACE(d.from);
        stub.add_redirect(d.from, d.location, d.status);
        clear.url = stub.base_url() + d.from;
        auto down = run(clear);
        ASSERT_FALSE(down.ok());
        EXPECT_EQ(down.error(), AppError::network("error following redirect for url (" + target + ")"))
            << app_error_message(down.error());
    }
    EXPECT_EQ(plain.hits.load(), 0);
    EXPECT_FALSE(row(clear.file_id).has_value());
    // Error texts carry no user part or query.
    req.url = "https://user:secret@127.0.0.1:1/files/r.stl?token=hidden#frag";
    auto r3 = run(req);
    ASSERT_FALSE(r3.ok());
    EXPECT_EQ(r3.error().text().find("secret"), std::string::npos) << r3.error().text();
    EXPECT_EQ(r3.error().text().find("hidden"), std::string::npos) << r3.error().text();
    EXPECT_TRUE(tree(root).empty());
}

TEST_F(Downloader, FailedRecordKeepsTheFileAndTheNextCallSettlesIt) {
    auto req = request("recorded later", "J/late.stl", "late.stl");
    // Another connection holds the write lock, so the record fails after the busy time-out.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((home / "Mevrano/.mvr/synced.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto r = run(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Db);
    EXPECT_EQ(read_file(root / "J/late.stl"), "recorded later");
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    auto again = run(req);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->outcome, SyncOutcome::Idempotent);
    EXPECT_EQ(stub.count("/files/late.stl"), 1u);
}

// A download that a crash cut short while it took the real name is written down in the store
// with the identity of the empty file it made there, or, when the crash came before that, with
// only the time it was written down. Only a still-empty file that the record names, or (without
// the identity) an empty file made at the record's time, goes and is fetched again; any other
// file is the user's, also one with bytes in the very file the record names.
TEST_F(Downloader, AnUnfinishedCopyOfOursIsFetchedAgainAndNoOtherFileIsTouched) {
    enum class Record { SameFile, OtherFile, NoIdentity, None };
    constexpr std::int64_t kHour = 3600LL * 1'000'000'000;
    struct Case {
        const char* why;
        Record record;
        const char* content;
        std::optional<std::int64_t> since;  // the record's time, from the file's own
        bool fetched;
    };
    const Case cases[] = {
        {"the record names this very file, still empty", Record::SameFile, "", 0, true},
        {"the record names this file, written over since", Record::SameFile, "the first bytes", 0, false},
        {"another file took the name since", Record::OtherFile, "the first bytes", 0, false},
        {"the crash came before the file was made", Record::NoIdentity, "the first bytes", 0, false},
        {"the crash came before the identity was written", Record::NoIdentity, "", 0, true},
        {"an empty file from before the record", Record::NoIdentity, "", kHour, false},
        {"an empty file made long after the record", Record::NoIdentity, "", -kHour, false},
        {"an empty file, the record's time unknown", Record::NoIdentity, "", std::nullopt, false},
        {"no record: the user's file", Record::None, "the first bytes", 0, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string name = "cut" + std::to_string(++n) + ".stl";
        auto [req, local] = case_file("the whole file " + name, "J", name, 100 + n);
        write_file(local, c.content);
        struct stat st {};
        ASSERT_EQ(::stat(local.c_str(), &st), 0);
        FileIdentity id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
        if (c.record == Record::OtherFile) id.ino += 1;
        if (c.record != Record::None) {
            UnfinishedCopy copy;
            if (c.since) copy.since_unix_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec + *c.since;
            if (c.record != Record::NoIdentity) copy.file = id;
            ASSERT_TRUE(record_unfinished_copy(*state->db.lock(), local.string(), copy).ok());
        }
        auto r = run(req);
        ASSERT_TRUE(r.ok()) << app_error_message(r.error());
        EXPECT_EQ(r->outcome, c.fetched ? SyncOutcome::Downloaded : SyncOutcome::Conflict);
        EXPECT_EQ(read_file(local), c.fetched ? "the whole file " + name : c.content);
        EXPECT_EQ(r->collision.has_value(), !c.fetched);
        auto left = lookup_unfinished_copy(*state->db.lock(), local.string());
        ASSERT_TRUE(left.ok());
        EXPECT_FALSE(left->has_value());  // the record goes either way
    }
}

namespace {

using mvr::test::FaultyFs;
using mvr::test::FsCall;

// Writes the taking of a name down in the store as a download does (SafeFileWriter::commit),
// each time as a step among the file-system calls, until the program ends: then the record
// stays as it is, as a crash leaves it.
class StoreRecordUntilTheEnd final : public CopyRecord {
public:
    StoreRecordUntilTheEnd(const DownloadState& state, std::string local, FaultyFs& calls)
        : state_(state), local_(std::move(local)), calls_(calls) {}
    Result<void> filling(std::optional<FileIdentity> file) override {
        if (!calls_.admit(FsCall::Own)) return AppError::db("the program has ended");
        if (!copy_.since_unix_ns)
            copy_.since_unix_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
        copy_.file = file;
        return record_unfinished_copy(*state_.db.lock(), local_, copy_);
    }
    void filled() override {
        if (calls_.admit(FsCall::Own)) {
            EXPECT_TRUE(forget_unfinished_copy(*state_.db.lock(), local_).ok());
        }
    }

private:
    const DownloadState& state_;
    std::string local_;
    FaultyFs& calls_;
    UnfinishedCopy copy_;
};

}  // namespace

// The copy by which a file takes its name where neither the no-replace rename nor hard links
// work, ended by a crash before each of its steps in turn, from the first folder it makes to
// the last descriptor it closes (the test of tests/e2e kills a real process at three of them).
// The name never holds a part of our file: nothing, the empty file the store's record names,
// or the whole body. The next pass fetches our file again, or keeps the user's that they
// wrote there since.
TEST_F(Downloader, ACrashBeforeAnyStepOfTheCopyLeavesOurFileToFetchAgainOrTheUsersToKeep) {
    std::string body(300'000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + (i >> 9));
    const std::string own = "the user's own bytes";
    auto req = request(body, "J/0/scan.stl", "scan.stl");
    fs::create_directories(root / "J");
    // Writes the body in two pieces and commits it, the program ending before the call
    // `end` (none: never); the calls asked for.
    const auto write_until = [&](const std::string& rel, std::optional<std::size_t> end) {
        FaultyFs calls;
        calls.fail(FsCall::RenameNoReplace, EINVAL).fail(FsCall::Link, EPERM);
        if (end) calls.end_after(*end);
        {
            StoreRecordUntilTheEnd record(*state, join_local_path(root, rel), calls);
            auto w = SafeFileWriter::open(root, rel, calls);
            const size_t half = body.size() / 2;
            if (w.ok() && w->write(body.data(), half).ok() && w->write(body.data() + half, body.size() - half).ok()) {
                auto placed = w->commit(&record);
                if (!end) {
                    EXPECT_TRUE(placed.ok() && *placed);
                }
            }
        }
        EXPECT_EQ(calls.ended(), end.has_value());
        return calls.trace();
    };
    const std::vector<FsCall> steps = write_until("J/0/scan.stl", std::nullopt);
    ASSERT_EQ(std::count(steps.begin(), steps.end(), FsCall::CreateExclusive), 2);  // the body, the name
    ASSERT_EQ(std::count(steps.begin(), steps.end(), FsCall::Own), 2);              // written, then forgotten

    enum class User { Nothing, CopiesOver };
    int n = 0;
    for (std::size_t end = 0; end < steps.size(); ++end) {
        for (User user : {User::Nothing, User::CopiesOver}) {
            SCOPED_TRACE(std::string("ended before call ") + std::to_string(end) + ", " +
                         mvr::test::name_of(steps[end]) +
                         (user == User::Nothing ? ", nothing done since" : ", the user copies their file there"));
            req.suggested_local_path = "J/" + std::to_string(++n) + "/scan.stl";
            req.file_id = "0a0a0a0a-0000-0000-0000-0000000" + std::to_string(10000 + n);
            const fs::path local = root / req.suggested_local_path;
            write_until(req.suggested_local_path, end);

            std::error_code ec;
            const auto size = fs::file_size(local, ec);
            if (!ec && size > 0) {
                EXPECT_TRUE(read_file(local) == body) << size << " bytes under the real name";
            } else if (!ec) {
                auto left = lookup_unfinished_copy(*state->db.lock(), local.string());
                ASSERT_TRUE(left.ok());
                EXPECT_TRUE(left->has_value()) << "an empty file that no record names";
            }
            if (user == User::CopiesOver) write_file(local, own);

            auto r = run(req);
            ASSERT_TRUE(r.ok()) << app_error_message(r.error());
            if (user == User::Nothing) {
                EXPECT_NE(r->outcome, SyncOutcome::Conflict);
                EXPECT_FALSE(r->collision.has_value());
                EXPECT_TRUE(read_file(local) == body);
            } else {
                EXPECT_EQ(r->outcome, SyncOutcome::Conflict);
                EXPECT_TRUE(r->collision.has_value());
                EXPECT_EQ(read_file(local), own);
            }
            // The record goes once a file under the name was judged by it. A record that the
            // crash left beside a free name stays where the next download takes the name by a
            // plain rename, which never looks at it; it can only ever match an empty file made
            // within minutes of its time.
            auto left = lookup_unfinished_copy(*state->db.lock(), local.string());
            ASSERT_TRUE(left.ok());
            if (!ec || user == User::CopiesOver) {
                EXPECT_FALSE(left->has_value());
            }
            // A body the crash left hidden carries this process's mark, which only another
            // process takes for a leftover (the test of tests/e2e sees it go).
            for (const auto& e : fs::directory_iterator(local.parent_path())) {
                const std::string name = e.path().filename().string();
                EXPECT_TRUE(name == "scan.stl" || (name.starts_with(".mvr-") && name.ends_with(".part"))) << name;
            }
        }
    }
}

namespace {

std::string updated_at_of(const fs::path& db_path, const std::string& file_id) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT updated_at FROM synced_files WHERE file_id = ?1", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, file_id.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

}  // namespace

// A clash that stands is judged again in every pass (logged again, its row renewed), but its
// file is read only when it changed: while its device, inode, size and times stay those of the
// last judgement, so does its digest.
TEST_F(Downloader, AStandingClashIsReadAgainOnlyOnceItsFileChanged) {
    const std::string own(1u << 20, 'u');
    const auto req = request("the backend's bytes", "J/own.stl", "own.stl");
    const fs::path local = root / "J/own.stl";
    write_file(local, own);
    // Older than the file system's time steps, as a file that has been there a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    auto first = run(req);
    ASSERT_TRUE(first.ok()) << app_error_message(first.error());
    ASSERT_EQ(first->outcome, SyncOutcome::Conflict);
    ASSERT_TRUE(first->collision.has_value());
    std::string last_update = updated_at_of(data_dir / "synced.db", req.file_id);

    // Each call resolves a root of its own: a pass.
    for (int pass = 2; pass <= 3; ++pass) {
        SCOPED_TRACE(pass);
        const auto before = bytes_read();
        auto r = run(req);
        const auto read = bytes_read() - before;
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->outcome, SyncOutcome::Conflict);
        EXPECT_FALSE(r->collision.has_value());
        EXPECT_TRUE(r->standing.has_value());
        EXPECT_LT(read, own.size() / 4) << "the standing clash was read again";
        // Renewed and told as standing, but named in the log only once a day.
        EXPECT_EQ(logs.count("filename_collision_with_content_mismatch"), 1u);
        const std::string now = updated_at_of(data_dir / "synced.db", req.file_id);
        EXPECT_NE(now, last_update);
        last_update = now;
    }

    // Other bytes of the same size with the old modification time: the change time tells.
    struct stat st {};
    ASSERT_EQ(::stat(local.c_str(), &st), 0);
    std::string edited = own;
    edited[4242] = 'v';
    write_file(local, edited);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, local.c_str(), times, 0), 0);
    const auto before = bytes_read();
    auto r = run(req);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->outcome, SyncOutcome::Conflict);
    EXPECT_GE(bytes_read() - before, edited.size());

    // The user puts the backend's bytes there: the same file now.
    write_file(local, "the backend's bytes");
    auto settled = run(req);
    ASSERT_TRUE(settled.ok());
    EXPECT_EQ(settled->outcome, SyncOutcome::Idempotent);
    EXPECT_EQ(clash_digests.lock()->by_path.count(local.string()), 0u);
}

// Each step by which a download reads a file that lies at its destination, failing with an
// errno: a failed first look takes the name for free, and the writer then finds it taken; a
// failed open, look at the open file or read fails the call with that error. The file stays
// as it was and nothing settles it.
TEST_F(Downloader, AFailedStepOnAnExistingFileLeavesItAndSettlesNothing) {
    struct Case {
        const char* why;
        FsCall call;
        int err;
        std::optional<AppError> error;  // none: the call settles the file by its content
    };
    const Case cases[] = {
        {"the first look", FsCall::StatAt, EIO, std::nullopt},
        {"the open of its folder", FsCall::OpenBeneath, EACCES, from_errno(EACCES)},
        {"its open", FsCall::OpenFollowed, EACCES, from_errno(EACCES)},
        {"the look at the open file", FsCall::Stat, EIO, from_errno(EIO)},
        {"its read", FsCall::Read, EIO, from_errno(EIO)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string name = "there" + std::to_string(++n) + ".stl";
        // At the root, so that no folder's look comes before the file's.
        auto [req, local] = case_file("the backend's bytes", "", name, 200 + n);
        write_file(local, "the user's bytes");
        FaultyFs calls;
        calls.fail(c.call, c.err, 1);
        DestinationRoot pass(root, state->data_dir, calls);
        auto r = download_mirror_file(*state, pass, req);
        EXPECT_EQ(read_file(local), "the user's bytes");
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.error);
            EXPECT_FALSE(row(req.file_id).has_value());
            EXPECT_EQ(stub.count("/files/" + name), 0u);
        } else {
            ASSERT_TRUE(r.ok()) << app_error_message(r.error());
            EXPECT_EQ(r->outcome, SyncOutcome::Conflict);
            EXPECT_EQ(r->collision, (CollisionItem{name, local.string()}));
        }
        EXPECT_EQ(tree(root).size(), static_cast<size_t>(n)) << "a file left beside";
    }
}

// A file whose bytes change while they are hashed is not remembered, in the pass or for the
// next: its digest may belong to no state the file was in. One that stays is.
TEST_F(Downloader, AFileChangedWhileItIsReadIsNotRemembered) {
    const auto req_for = [&](const std::string& name) {
        auto req = request("the backend's bytes", "J/" + name, name);
        req.file_id = "id-" + name;
        return req;
    };
    write_file(root / "J/steady.stl", "the user's bytes");
    write_file(root / "J/changing.stl", "the user's bytes");
    // Older than the file system's time steps, as a file that has been there a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    for (bool changes : {false, true}) {
        SCOPED_TRACE(changes ? "changed while read" : "left alone");
        const std::string name = changes ? "changing.stl" : "steady.stl";
        const std::string local = (root / "J" / name).string();
        FaultyFs calls;
        if (changes) calls.before(FsCall::Read, [&] { std::ofstream(local, std::ios::app) << " and more"; });
        DestinationRoot pass(root, state->data_dir, calls);
        auto r = download_mirror_file(*state, pass, req_for(name));
        ASSERT_TRUE(r.ok()) << app_error_message(r.error());
        EXPECT_EQ(r->outcome, SyncOutcome::Conflict);
        EXPECT_EQ(pass.hashed().contains(local), !changes);
        EXPECT_EQ(clash_digests.lock()->by_path.contains(local), !changes);
    }
}

// The empty file of a cut copy that the store names, with the open of its folder or its removal
// failing: the call fails and the record stays, so that the next pass removes the file and
// fetches ours instead of taking it for the user's and keeping it as a clash for good.
TEST_F(Downloader, ACutCopyThatCouldNotBeRemovedIsRemovedByTheNextPass) {
    struct Case {
        const char* why;
        FsCall call;
        int nth;  // of the call, from the download's start
        int err;
    };
    const Case cases[] = {
        // After the sweep of the folder's leftovers, which opens it first.
        {"the open of its folder", FsCall::OpenBeneath, 2, EACCES},
        {"its removal", FsCall::Unlink, 1, EACCES},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ++n;
        auto [req, local] = case_file("the whole file", "J", "cut" + std::to_string(n) + ".stl", 300 + n);
        write_file(local, "");
        struct stat st {};
        ASSERT_EQ(::stat(local.c_str(), &st), 0);
        UnfinishedCopy copy;
        copy.file = FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
        ASSERT_TRUE(record_unfinished_copy(*state->db.lock(), local.string(), copy).ok());
        {
            FaultyFs calls;
            calls.fail(c.call, c.err, c.nth);
            DestinationRoot pass(root, state->data_dir, calls);
            auto r = download_mirror_file(*state, pass, req);
            ASSERT_FALSE(r.ok()) << "outcome " << static_cast<int>(r->outcome);
            EXPECT_EQ(r.error(), from_errno(c.err));
        }
        EXPECT_TRUE(fs::exists(local));
        EXPECT_TRUE(lookup_unfinished_copy(*state->db.lock(), local.string())->has_value());
        EXPECT_FALSE(row(req.file_id).has_value());

        auto r = run(req);
        ASSERT_TRUE(r.ok()) << app_error_message(r.error());
        EXPECT_EQ(r->outcome, SyncOutcome::Downloaded);
        EXPECT_FALSE(r->collision.has_value());
        EXPECT_EQ(read_file(local), "the whole file");
        EXPECT_FALSE(lookup_unfinished_copy(*state->db.lock(), local.string())->has_value());
    }
}

// What lies at the destination and has no content to compare, a FIFO or a device, behind a
// link or not: the call fails at once without reading it, and leaves it. A read would hold the
// pass for good, until a writer came or, for an endless device, ever. The call runs in a child
// that the alarm ends should it wait; a passing run never waits for it.
TEST_F(Downloader, AFifoOrADeviceAtTheDestinationIsNeitherReadNorReplaced) {
    const fs::path fifo = home / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* why;
        std::function<void(const fs::path&)> put;
    } cases[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to a FIFO", [&](const fs::path& p) { fs::create_symlink(fifo, p); }},
        {"a link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
    };
    fs::create_directories(root / "J");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ++n;
        auto [req, local] = case_file("the backend's bytes", "J", "odd" + std::to_string(n) + ".stl", 400 + n);
        c.put(local);
        const auto type = fs::symlink_status(local).type();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(60);
            auto r = run(req);
            ::_exit(!r.ok() && r.error() == AppError::io("non è un file regolare") ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(fs::symlink_status(local).type(), type);
        EXPECT_FALSE(row(req.file_id).has_value());
    }
    EXPECT_EQ(stub.count("/files/odd1.stl") + stub.count("/files/odd2.stl") + stub.count("/files/odd3.stl"), 0u);
}
