/*
 * Tests for the SQLite store, each run against a real file in a temporary folder. Every test opens
 * the store with open_database and checks it through the module's own functions. Where what lies
 * on disk matters, a RawConnection (a second plain sqlite3 connection) reads the rows, inserts
 * rows the store would never write, or holds locks as another program would. The cases cover
 * creating and reopening the file, the replace and upsert rules, ordering and limits, open
 * failures, wrongly typed values, waiting on a lock, the unfinished-copy rows, and a store made
 * before the copy time column existed.
 */
#include "db/database.h"
#include "base/concat.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>

#include "support/temp_dir.h"

namespace mvr {
namespace {

// A second, independent connection to look at the file as another program would.
class RawConnection {
public:
    explicit RawConnection(const std::filesystem::path& p) { EXPECT_EQ(sqlite3_open(p.c_str(), &db_), SQLITE_OK); }
    ~RawConnection() { sqlite3_close(db_); }
    void exec(const std::string& sql) {
        char* err = nullptr;
        // sqlite3_exec fills err only on failure, and its text then goes into the failure message;
        // when it stays null, the empty text is streamed instead and sqlite3_free is given null.
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
    }
    // Rows as "a|b|c" lines, NULL written as <null>.
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string line;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                if (i) line += "|";
                const auto* t = sqlite3_column_text(st, i);
                // sqlite3_column_text gives null for an SQL NULL, which is how <null> is told
                // apart from an empty text.
                line += t ? reinterpret_cast<const char*>(t) : "<null>";
            }
            out.push_back(line);
        }
        sqlite3_finalize(st);
        return out;
    }
    sqlite3* handle() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// A full row whose text fields are all made from id, so rows of different ids differ throughout;
// only scaricato_at is chosen by the caller, because the ordering tests hinge on it.
PartnerOutputRow output(const std::string& id, const std::string& scaricato_at) {
    return PartnerOutputRow{id,
                            "job-" + id,
                            "C-" + id,
                            "Partner " + id,
                            "scan",
                            id + ".stl",
                            "/root/" + id + ".stl",
                            "2026-01-01T00:00:00+00:00",
                            scaricato_at};
}

TEST(Database, OpenCreatesFolderChainAndTablesAndKeepsRowsOnReopen) {
    test::TempDir dir;
    const auto path = dir / "a/b/c/synced.db";
    {
        auto db = open_database(path);
        ASSERT_TRUE(db.ok()) << app_error_message(db.error());
        ASSERT_TRUE(record_synced_file(*db, "f1", "/x/f1", "aa", SyncOutcome::Downloaded, "t1").ok());
    }
    RawConnection raw(path);
    // The exact list of schema objects: each sqlite_autoindex entry comes from a PRIMARY KEY or
    // UNIQUE constraint on non-integer columns, so any added table or index changes this list.
    EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master ORDER BY name"),
              (std::vector<std::string>{"partner_outputs", "sqlite_autoindex_partner_outputs_1",
                                        "sqlite_autoindex_synced_files_1", "sqlite_autoindex_unfinished_copies_1",
                                        "synced_files", "unfinished_copies"}));
    // Reopening an existing file must keep its rows, so open may create tables only where they are
    // absent.
    auto again = open_database(path);
    ASSERT_TRUE(again.ok());
    auto hit = lookup_synced_file(*again, "f1");
    ASSERT_TRUE(hit.ok());
    ASSERT_TRUE(hit->has_value());
    EXPECT_EQ((*hit)->local_path, "/x/f1");
}

TEST(Database, RecordReplacesAndLookupFlagsOnlyExactConflict) {
    test::TempDir dir;
    auto db = open_database(dir / "synced.db");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(record_synced_file(*db, "f1", "/old", "11", SyncOutcome::Conflict, "t1").ok());
    // The second write to f1 replaces the whole row, its conflict outcome included.
    ASSERT_TRUE(record_synced_file(*db, "f1", "/new", "22", SyncOutcome::Idempotent, "t2").ok());
    ASSERT_TRUE(record_synced_file(*db, "f2", "/two", "33", SyncOutcome::Conflict, "t3").ok());
    // Texts that would change the SQL if they were spliced into it.
    const std::string hostile = "x'); DROP TABLE synced_files; --";
    ASSERT_TRUE(record_synced_file(*db, hostile, hostile, "44", SyncOutcome::Downloaded, "t4").ok());

    RawConnection raw(dir / "synced.db");
    // Outcomes are stored as lower-case texts in a five-column row in this order, and the raw
    // INSERTs below rely on that order.
    EXPECT_EQ(raw.rows("SELECT * FROM synced_files ORDER BY updated_at"),
              (std::vector<std::string>{"f1|/new|22|idempotent|t2", "f2|/two|33|conflict|t3",
                                        hostile + "|" + hostile + "|44|downloaded|t4"}));
    // Written with a capital C, which no SyncOutcome produces: the lookup must not flag it,
    // because the conflict flag needs the exact text.
    raw.exec("INSERT INTO synced_files VALUES ('f3', '/three', '55', 'Conflict', 't5')");

    struct Case {
        std::string id;
        std::optional<std::string> path;
        bool conflict;
    };
    // F1 finds nothing because ids match case-sensitively; missing and F1 must come back as empty
    // slots in the batch rather than be dropped, so positions still line up with ids.
    const Case cases[] = {
        {"f1", "/new", false},
        {"f2", "/two", true},
        {"f3", "/three", false},
        {hostile, hostile, false},
        {"missing", std::nullopt, false},
        {"F1", std::nullopt, false},
    };
    std::vector<std::string> ids;
    for (const auto& c : cases) ids.push_back(c.id);
    auto together = lookup_synced_files(*db, ids);
    ASSERT_TRUE(together.ok());
    ASSERT_EQ(together->size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto hit = lookup_synced_file(*db, c.id);
        ASSERT_TRUE(hit.ok()) << c.id;
        ASSERT_EQ(hit->has_value(), c.path.has_value()) << c.id;
        // The batch read must agree with the single lookups, slot by slot.
        EXPECT_EQ(*hit, (*together)[i]) << c.id;
        if (c.path) {
            EXPECT_EQ((*hit)->local_path, *c.path);
            EXPECT_EQ((*hit)->conflict, c.conflict) << c.id;
        }
    }
    // The reading together holds no lock afterwards: another program writes at once.
    raw.exec("INSERT INTO synced_files VALUES ('f4', '/four', '66', 'downloaded', 't6')");
}

TEST(Database, UpsertKeepsFirstDownloadTimeAndTakesTheRest) {
    test::TempDir dir;
    auto db = open_database(dir / "synced.db");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(upsert_partner_output(*db, output("o1", "2026-02-01T10:00:00+00:00")).ok());
    // Every field changes here, codice and partner_nome to NULL; the checks below show that NULL
    // overwrites the earlier values while scaricato_at keeps 2026-02-01.
    PartnerOutputRow second{"o1",
                            "job-2",
                            std::nullopt,
                            std::nullopt,
                            "report",
                            "r.pdf",
                            "/root/r.pdf",
                            "2026-03-03T00:00:00+00:00",
                            "2026-09-09T09:09:09+00:00"};
    ASSERT_TRUE(upsert_partner_output(*db, second).ok());

    auto rows = list_recent_partner_outputs(*db, 500);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    const auto& r = rows->front();
    EXPECT_EQ(r.job_output_file_id, "o1");
    EXPECT_EQ(r.job_id, "job-2");
    EXPECT_EQ(r.codice, std::nullopt);
    EXPECT_EQ(r.partner_nome, std::nullopt);
    EXPECT_EQ(r.tipo, "report");
    EXPECT_EQ(r.filename, "r.pdf");
    EXPECT_EQ(r.local_path, "/root/r.pdf");
    EXPECT_EQ(r.caricato_at, "2026-03-03T00:00:00+00:00");
    EXPECT_EQ(r.scaricato_at, "2026-02-01T10:00:00+00:00");

    // Empty texts stay texts; only NULL reads as absent.
    PartnerOutputRow empty = output("o2", "2026-01-01T00:00:00+00:00");
    empty.codice = "";
    empty.partner_nome = "";
    ASSERT_TRUE(upsert_partner_output(*db, empty).ok());
    rows = list_recent_partner_outputs(*db, 500);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 2u);
    // Index 1 is o2: its scaricato_at (2026-01-01) is older than the 2026-02-01 that o1 kept, so
    // it lists second.
    EXPECT_EQ((*rows)[1].codice, std::optional<std::string>(""));
    EXPECT_EQ((*rows)[1].partner_nome, std::optional<std::string>(""));
}

TEST(Database, ListGivesTheNewestUpToTheLimit) {
    test::TempDir dir;
    auto db = open_database(dir / "synced.db");
    ASSERT_TRUE(db.ok());
    EXPECT_TRUE(list_recent_partner_outputs(*db, 500)->empty());
    // Since 7 and 520 share no factor, i*7 mod 520 visits each n from 0 to 519 exactly once.
    for (int i = 0; i < 520; ++i) {
        // Inserted out of order so that insertion order cannot pass for time order.
        int n = (i * 7) % 520;
        char when[40];
        // n counts minutes from midnight: n = 519 gives 08:39. The fixed-width text sorts
        // lexically in time order, which the newest-first listing relies on.
        std::snprintf(when, sizeof when, "2026-01-01T%02d:%02d:00+00:00", n / 60, n % 60);
        ASSERT_TRUE(upsert_partner_output(*db, output(concat("o", std::to_string(n)), when)).ok());
    }
    // A limit of 0 returns no rows rather than all of them.
    EXPECT_TRUE(list_recent_partner_outputs(*db, 0)->empty());
    auto rows = list_recent_partner_outputs(*db, 500);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 500u);
    // Of the 520 rows, 500 are kept: the newest is n = 519 and the oldest kept is 519 - 499 = 20.
    EXPECT_EQ(rows->front().job_output_file_id, "o519");
    EXPECT_EQ(rows->back().job_output_file_id, "o20");
    // Strictly greater, so any tie or any swapped pair fails.
    for (std::size_t i = 1; i < rows->size(); ++i) EXPECT_GT((*rows)[i - 1].scaricato_at, (*rows)[i].scaricato_at);
    EXPECT_EQ(list_recent_partner_outputs(*db, 3)->size(), 3u);
}

TEST(Database, OpenFailures) {
    test::TempDir dir;
    // A plain file standing where a folder should be, and 4096 bytes that do not form a SQLite
    // file.
    std::ofstream(dir / "plain-file") << "x";
    std::ofstream(dir / "not-a-db") << std::string(4096, 'z');

    auto under_file = open_database(dir / "plain-file/synced.db");
    ASSERT_FALSE(under_file.ok());
    // Creating the parent chain fails with ENOTDIR before SQLite runs, so the error is Io and
    // names the path that is not a folder.
    EXPECT_EQ(under_file.error(), AppError::io("Not a directory (os error 20): " + (dir / "plain-file").string()));

    auto folder = open_database(dir.path());
    ASSERT_FALSE(folder.ok());
    // A folder cannot itself be opened as a database; the path is appended to SQLite's message.
    EXPECT_EQ(folder.error(), AppError::db("unable to open database file: " + dir.path().string()));

    auto garbage = open_database(dir / "not-a-db");
    ASSERT_FALSE(garbage.ok());
    // The junk is already noticed by open, which sets up the tables, not by a later query.
    EXPECT_EQ(garbage.error(), AppError::db("file is not a database: " + (dir / "not-a-db").string()));
}

TEST(Database, ReadingAValueOfTheWrongTypeFails) {
    test::TempDir dir;
    auto db = open_database(dir / "synced.db");
    ASSERT_TRUE(db.ok());
    RawConnection raw(dir / "synced.db");
    // Rows the store never writes: a blob where text belongs, and a text that is not valid UTF-8.
    raw.exec("INSERT INTO synced_files VALUES ('blob', x'00ff', 's', 'conflict', 't')");
    raw.exec("INSERT INTO synced_files VALUES ('bad-utf8', CAST(x'2fff' AS TEXT), 's', 'conflict', 't')");
    raw.exec("INSERT INTO partner_outputs VALUES ('o1', 'j', 'c', x'01', 't', 'f', 'p', 'c', 's1')");
    raw.exec("INSERT INTO partner_outputs VALUES ('o2', 'j', 'c', 'p', 't', 'f', 'p', 'c', 's2')");

    auto blob = lookup_synced_file(*db, "blob");
    ASSERT_FALSE(blob.ok());
    // The error names the column both by its index in the lookup's result and by its name.
    EXPECT_EQ(blob.error(), AppError::db("Invalid column type Blob at index: 0, name: local_path"));
    auto utf8 = lookup_synced_file(*db, "bad-utf8");
    ASSERT_FALSE(utf8.ok());
    EXPECT_EQ(utf8.error().kind(), AppError::Kind::Db);
    // One unreadable row fails the whole list.
    auto list = list_recent_partner_outputs(*db, 500);
    ASSERT_FALSE(list.ok());
    // partner_nome is column 3 of the list's result; the well-formed o2 row is not returned on its
    // own.
    EXPECT_EQ(list.error(), AppError::db("Invalid column type Blob at index: 3, name: partner_nome"));
    // The cached statements are usable again after a failure.
    EXPECT_TRUE(lookup_synced_file(*db, "missing").ok());
}

TEST(Database, WriteWaitsForAnotherProcessLockThenReportsLocked) {
    test::TempDir dir;
    auto db = open_database(dir / "synced.db");
    ASSERT_TRUE(db.ok());
    RawConnection other(dir / "synced.db");
    // An exclusive lock shuts out every other connection, readers included, until the ROLLBACK.
    other.exec("BEGIN EXCLUSIVE");
    auto start = std::chrono::steady_clock::now();
    auto written = record_synced_file(*db, "f", "/f", "s", SyncOutcome::Downloaded, "t");
    auto waited = std::chrono::steady_clock::now() - start;
    other.exec("ROLLBACK");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), AppError::db("database is locked"));
    // The store's connection must keep retrying for at least 4.5 s before it gives up with
    // SQLite's busy message.
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    // Once the lock is released the same connection writes, so the failed attempt left nothing
    // held.
    EXPECT_TRUE(record_synced_file(*db, "f", "/f", "s", SyncOutcome::Downloaded, "t").ok());
}

// A copy under way is written down by its path, first with its time only, then with the
// file's identity too; identities and times of their whole ranges come back as written.
TEST(Database, UnfinishedCopiesAreWrittenDownByPathAndForgotten) {
    test::TempDir dir;
    auto db = open_database(dir / "synced.db");
    ASSERT_TRUE(db.ok());
    const std::string path = "/root/J-1/big.stl";
    EXPECT_FALSE(lookup_unfinished_copy(*db, path)->has_value());
    // since is -(2^63 - 1), at the very bottom of the signed 64-bit range.
    UnfinishedCopy copy{-0x7FFF'FFFF'FFFF'FFFFLL, std::nullopt};
    ASSERT_TRUE(record_unfinished_copy(*db, path, copy).ok());
    auto before = lookup_unfinished_copy(*db, path);
    ASSERT_TRUE(before.ok() && before->has_value());
    EXPECT_EQ(**before, copy);
    // Both values exceed INT64_MAX while SQLite integers are signed 64-bit, so this checks that
    // unsigned identities come back unchanged.
    copy.file = FileIdentity{0xFFFF'FFFF'FFFF'FFFEull, 0x8000'0000'0000'0001ull};
    // Writing the same path again replaces its row: the next lookup sees the identity that was
    // added.
    ASSERT_TRUE(record_unfinished_copy(*db, path, copy).ok());
    EXPECT_EQ(lookup_unfinished_copy(*db, path)->value(), copy);
    EXPECT_FALSE(lookup_unfinished_copy(*db, "/root/J-1/other.stl")->has_value());
    ASSERT_TRUE(forget_unfinished_copy(*db, path).ok());
    EXPECT_FALSE(lookup_unfinished_copy(*db, path)->has_value());
}

// A store made before copies kept their time takes them again, and its rows read as timeless.
TEST(Database, AStoreWithoutTheCopyTimeGainsIt) {
    test::TempDir dir;
    const auto path = dir / "synced.db";
    {
        RawConnection raw(path);
        // A table of the older form: identity columns but no time column.
        raw.exec(
            "CREATE TABLE unfinished_copies (local_path TEXT PRIMARY KEY, dev INTEGER, ino INTEGER);"
            "INSERT INTO unfinished_copies VALUES ('/root/old.stl', 7, 9)");
    }
    auto db = open_database(path);
    ASSERT_TRUE(db.ok()) << app_error_message(db.error());
    auto old = lookup_unfinished_copy(*db, "/root/old.stl");
    ASSERT_TRUE(old.ok() && old->has_value());
    // The old row reads with no time and with its identity intact.
    EXPECT_EQ(**old, (UnfinishedCopy{std::nullopt, FileIdentity{7, 9}}));
    const UnfinishedCopy copy{1'800'000'000'000'000'000LL, std::nullopt};
    ASSERT_TRUE(record_unfinished_copy(*db, "/root/new.stl", copy).ok());
    EXPECT_EQ(lookup_unfinished_copy(*db, "/root/new.stl")->value(), copy);
    // A second open of the already-updated file must succeed as well.
    ASSERT_TRUE(open_database(path).ok());  // and opens again as it is
}

}  // namespace
}  // namespace mvr
