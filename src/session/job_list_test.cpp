/*
 * Unit tests of the job map, the newest-first order and the stored-list merge, built from
 * hand-made mirror items and rows.
 */
#include "session/job_list.h"

#include <gtest/gtest.h>

using namespace mvr;

namespace {
// The number goes in the last two bytes, so ids differ for n up to 65,535.
Uuid uuid(int n) {
    std::array<uint8_t, 16> b{};
    b[15] = static_cast<uint8_t>(n);
    b[14] = static_cast<uint8_t>(n >> 8);
    return Uuid(b);
}
// Each job number gives its own job id, file id 1000 + job, form name and status, so the tests can
// see which item decided a row.
MirrorFileItem item(std::optional<std::string> codice, std::string created,
                    std::string path = "Lab\\2025\\03\\J\\part.stl", int job = 1) {
    MirrorFileItem it;
    it.file_id = uuid(1000 + job);
    it.job_id = uuid(job);
    it.suggested_local_path = std::move(path);
    it.job_item_codice = std::move(codice);
    it.form_nome = "Form " + std::to_string(job);
    it.job_item_stato = "stato " + std::to_string(job);
    it.filename = "part.stl";
    it.file_created_at = std::move(created);
    return it;
}
JobRow row(std::string codice, std::string updated, uint64_t count = 1, std::optional<std::string> folder = {}) {
    return JobRow{codice, "id-" + codice, "f", "s", count, std::move(updated), std::move(folder)};
}
}  // namespace

// The row takes the first item's id, form, status and folder, the count of all three items, and
// the newest of their times.
TEST(JobMap, FirstItemDecidesAndNewestTimeWins) {
    JobMap map("/data");
    auto first = item("J-1", "2025-03-03T10:00:00Z", "Lab\\a\\part.stl", 1);
    auto second = item("J-1", "2025-03-01T10:00:00Z", "x/y.stl", 2);
    auto third = item("J-1", "2025-03-02T10:00:00Z", "z.stl", 3);
    for (auto* i : {&first, &second, &third}) add_file_to_job_map(map, *i);
    auto rows = job_rows_from_map(std::move(map));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0],
              (JobRow{"J-1", uuid(1).to_string(), "Form 1", "stato 1", 3, "2025-03-03T10:00:00Z", "/data/Lab/a"}));
}

// The two code-less items meet in the one "—" row: count 2, the newer time, the first item's
// missing texts as "—", and no folder.
TEST(JobMap, MissingTextsAndFolders) {
    JobMap map("/data");
    auto a = item(std::nullopt, "2025-01-01", "a/b.stl", 1);
    auto b = item(std::nullopt, "2025-01-02", "c/d.stl", 2);
    a.form_nome.reset();
    a.job_item_stato.reset();
    add_file_to_job_map(map, a);
    add_file_to_job_map(map, b);
    auto rows = job_rows_from_map(std::move(map));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (JobRow{"—", uuid(1).to_string(), "—", "—", 2, "2025-01-02", std::nullopt}));
}

TEST(JobMap, FolderCandidates) {
    struct Case {
        std::string path;
        std::optional<std::string> folder;
        std::string root = "/data";
    };
    const Case cases[] = {
        {"a\\b\\part.stl", "/data/a/b"},
        {"part.stl", "/data/"},
        {"./x/p.stl", "/data/./x"},
        {"a/../b.stl", std::nullopt},
        {"\\abs\\b.stl", std::nullopt},
        {"C:\\x\\b.stl", std::nullopt},
        {"C:b.stl", std::nullopt},
        {"/abs/b.stl", std::nullopt},
        {"", std::nullopt},
        // An empty root folder joins to the relative parent, never to a folder at the top.
        {"a\\b\\part.stl", "a/b", ""},
        {"part.stl", "", ""},
        // The longest path the system takes is one byte short of PATH_MAX (4,096 with its NUL).
        {std::string(4089, 'f') + "/p.stl", "/data/" + std::string(4089, 'f')},
        {std::string(4090, 'f') + "/p.stl", std::nullopt},
    };
    for (const auto& c : cases) {
        JobMap map(c.root);
        add_file_to_job_map(map, item("J", "t", c.path));
        EXPECT_EQ(job_rows_from_map(std::move(map))[0].folder, c.folder) << "'" << c.root << "' + " << c.path;
    }
    // An unsafe first path leaves the folder open for the next item of the job.
    JobMap map("/data");
    add_file_to_job_map(map, item("J", "t", "../evil.stl"));
    add_file_to_job_map(map, item("J", "t", "ok/p.stl"));
    add_file_to_job_map(map, item("J", "t", "later/p.stl"));
    EXPECT_EQ(job_rows_from_map(std::move(map))[0].folder, "/data/ok");
}

// 501 jobs with rising times (J-500 at "00:08:20"); the map stays under 1,000 rows, so the cap in
// job_rows_from_map drops only J-0.
TEST(JobMap, CapKeepsTheNewest) {
    JobMap map("/data");
    for (int i = 0; i < 501; ++i) {
        char t[32];
        std::snprintf(t, sizeof t, "2025-01-01T00:%02d:%02d", i / 60, i % 60);
        add_file_to_job_map(map, item("J-" + std::to_string(i), t, "p.stl", i));
    }
    auto rows = job_rows_from_map(std::move(map));
    ASSERT_EQ(rows.size(), JOB_LIST_CAP);
    EXPECT_EQ(rows.front().codice, "J-500");
    EXPECT_EQ(rows.back().codice, "J-1");
}

// "\xC3\xA9" starts with a byte above '2', so it sorts newest; "2025-12" beats "2025-03"; the bare
// time is a prefix of the offset one and older.
TEST(JobOrder, BytewiseWithPrefixOlder) {
    std::vector<JobRow> rows = {row("a", "2025-03-01T00:00:00"), row("b", "2025-03-01T00:00:00+00:00"),
                                row("c", "\xC3\xA9"), row("d", "2025-12-01")};
    sort_newest_first(rows);
    EXPECT_EQ(rows[0].codice, "c");  // high bytes compare as unsigned
    EXPECT_EQ(rows[1].codice, "d");
    EXPECT_EQ(rows[2].codice, "b");  // the longer text with the offset is the newer
    EXPECT_EQ(rows[3].codice, "a");
}

TEST(JobMerge, KeepsFolderAndGreaterCountAppendsAndCaps) {
    std::vector<JobRow> stored = {row("J-1", "2025-03-05", 7, "/data/J-1"), row("J-2", "2025-03-04", 1)};
    merge_job_rows(stored, {row("J-1", "2025-03-01", 2), row("J-3", "2025-03-06", 1)});
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].codice, "J-3");
    EXPECT_EQ(stored[1], row("J-2", "2025-03-04", 1));
    // J-1 takes the incoming older time and sinks to last, keeping its folder and the larger count
    // 7 over 2.
    EXPECT_EQ(stored[2], row("J-1", "2025-03-01", 7, "/data/J-1"));  // older time taken, folder and count kept
    // A folder in the incoming row replaces the stored one.
    merge_job_rows(stored, {row("J-2", "2025-03-04", 1, "/data/new")});
    EXPECT_EQ(stored[1].folder, "/data/new");

    std::vector<JobRow> full;
    // Five hundred rows dated February 10 to 19; the 2026 row goes first and the list stays at the
    // cap, so one old row drops.
    for (int i = 0; i < 500; ++i)
        full.push_back(row("S-" + std::to_string(i), "2025-02-" + std::to_string(10 + i % 10)));
    merge_job_rows(full, {row("new", "2026-01-01")});
    EXPECT_EQ(full.size(), JOB_LIST_CAP);
    EXPECT_EQ(full.front().codice, "new");
}
