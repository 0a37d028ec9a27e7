#include "retention/retention.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "db/database.h"
#include "support/log_capture.h"
#include "support/sha256_hex.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A real store beside the tree: every file the tests make as the program's is recorded in it as
// downloaded to its path, with its digest.
class Store {
public:
    explicit Store(const fs::path& dir) : db_(open(dir / "synced.db")) {}
    mvr::GuardedRef<mvr::Database> ref() { return db_.ref(); }
    void record(const fs::path& file, const std::string& content, mvr::SyncOutcome outcome) {
        auto r = mvr::record_synced_file(*db_.lock(), "id-" + std::to_string(++n_), file.string(),
                                         mvr::test::sha256_hex(content), outcome, "2025-03-01T00:00:00+00:00");
        ASSERT_TRUE(r.ok()) << mvr::app_error_message(r.error());
    }

private:
    static mvr::Database open(const fs::path& p) {
        auto db = mvr::open_database(p);
        if (!db.ok()) throw std::runtime_error(mvr::app_error_message(db.error()));
        return std::move(db).value();
    }
    mvr::Guarded<mvr::Database> db_;
    int n_ = 0;
};

void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}
// A file of the user's: the store knows nothing of it.
void touch(const fs::path& p) { write(p, "x"); }

mvr::test::TempDir& store_dir() {
    static mvr::test::TempDir dir;
    return dir;
}
Store& store() {
    static Store s(store_dir().path());
    return s;
}

// A month folder holding one file the program downloaded.
void month_dir(const fs::path& root, const std::string& rel) {
    fs::create_directories(root / rel);
    const fs::path file = root / rel / "J-1" / "part.stl";
    write(file, "part of " + rel);
    store().record(file, "part of " + rel, mvr::SyncOutcome::Downloaded);
}

std::uint64_t sweep_retention(const fs::path& root, std::uint32_t months, std::int32_t year, std::uint32_t month) {
    return mvr::sweep_retention(root, months, year, month, store().ref());
}

}  // namespace

TEST(Retention, WorkedExampleMarch2025) {
    struct Case {
        std::uint32_t months;
        std::vector<std::string> kept, removed;
    };
    const std::vector<Case> cases = {
        {1, {"2025/03", "2025/04", "2026/01"}, {"2025/02", "2024/12", "2024/03"}},
        {3, {"2025/01", "2025/02", "2025/03", "2026/01"}, {"2024/12", "2024/01", "2023/06"}},
        {12, {"2024/04", "2024/12", "2025/03", "2025/11"}, {"2024/03", "2024/01", "2023/12"}},
    };
    for (const auto& c : cases) {
        mvr::test::TempDir tmp;
        for (const auto& k : c.kept) month_dir(tmp.path(), "Lab/" + k);
        for (const auto& r : c.removed) month_dir(tmp.path(), "Lab/" + r);
        month_dir(tmp.path(), "Old/2020/01");  // a level-1 folder that only old months fill
        mvr::test::LogCapture logs;
        EXPECT_EQ(sweep_retention(tmp.path(), c.months, 2025, 3), c.removed.size() + 1) << c.months;
        for (const auto& k : c.kept) EXPECT_TRUE(fs::exists(tmp / ("Lab/" + k))) << c.months << " " << k;
        for (const auto& r : c.removed) {
            EXPECT_FALSE(fs::exists(tmp / ("Lab/" + r))) << c.months << " " << r;
            EXPECT_TRUE(logs.has("info mvr_fetchwell_lib::retention: retention: rimossa partizione " + r));
            // Year folders stay even when emptied.
            EXPECT_TRUE(fs::is_directory(tmp / ("Lab/" + r.substr(0, 4)))) << c.months << " " << r;
        }
        // So do level-1 folders, with their emptied year folders.
        EXPECT_TRUE(fs::is_directory(tmp / "Old/2020") && fs::is_empty(tmp / "Old/2020")) << c.months;
    }
}

TEST(Retention, FolderNamesAndShapes) {
    mvr::test::TempDir tmp;
    const fs::path r = tmp.path();
    // Month spellings that mean March, and names that are not months.
    for (auto m : {"3", "03", "+3"}) month_dir(r, std::string("A/2020/") + m);
    for (auto m : {"0", "13", "-3", "March", "3a", "", "4294967299"}) {
        if (*m) month_dir(r, std::string("A/2020/") + m);
    }
    month_dir(r, "A/-1/7");           // a year far in the past
    month_dir(r, "A/year2024/1");     // not a year
    month_dir(r, "A/99999999999/1");  // beyond 32 bits: not a year
    month_dir(r, "2024/2020/5");      // "2024" at level 1 is any folder: 2020 is the year
    month_dir(r, "2020/5");           // too shallow: 5 is a year folder without month folders
    month_dir(r, ".mvr/2020/1");      // the data folder is never entered
    month_dir(r, "A/.mvr/1");         // deeper ".mvr" is an ordinary (non-year) name
    month_dir(r, "A/2030/1");         // future year
    touch(r / "A/2020/01");           // a file named like a month
    touch(r / "file-at-root");

    EXPECT_EQ(sweep_retention(r, 1, 2025, 3), 5u);
    for (auto gone : {"A/2020/3", "A/2020/03", "A/2020/+3", "A/-1/7", "2024/2020/5"})
        EXPECT_FALSE(fs::exists(r / gone)) << gone;
    for (auto stays :
         {"A/2020/0", "A/2020/13", "A/2020/-3", "A/2020/March", "A/2020/3a", "A/2020/4294967299", "A/year2024/1",
          "A/99999999999/1", "2020/5", ".mvr/2020/1", "A/.mvr/1", "A/2030/1", "A/2020/01", "file-at-root"})
        EXPECT_TRUE(fs::exists(r / stays)) << stays;
}

TEST(Retention, NothingHappensWithoutWorkOrRoot) {
    mvr::test::TempDir tmp;
    month_dir(tmp.path(), "A/2000/1");
    EXPECT_EQ(sweep_retention(tmp.path(), 0, 2025, 3), 0u);
    EXPECT_EQ(sweep_retention(tmp / "missing", 1, 2025, 3), 0u);
    mvr::test::LogCapture logs;
    EXPECT_EQ(sweep_retention("", 1, 2025, 3), 0u);
    EXPECT_EQ(sweep_retention("relative/root", 1, 2025, 3), 0u);
    EXPECT_EQ(logs.count("vuota o relativa"), 2u);
    EXPECT_TRUE(fs::exists(tmp / "A/2000/1"));
}

TEST(Retention, LinksNeverLeadOutOfTheRoot) {
    mvr::test::TempDir tmp;
    const fs::path root = tmp / "root";
    const fs::path outside = tmp / "outside";
    month_dir(outside, "L/2000/1");
    month_dir(outside, "2000/1");
    month_dir(outside, "1");
    touch(outside / "keep.txt");
    fs::create_directories(root / "A/2001");
    fs::create_symlink(outside / "L", root / "viaLevel1");  // level-1 link
    fs::create_symlink(outside, root / "A/2000");           // year link
    fs::create_symlink(outside, root / "A/2001/1");         // month link
    month_dir(root, "A/2001/2");
    fs::create_symlink(outside, root / "A/2001/2/inner");  // link inside an expired month

    EXPECT_EQ(sweep_retention(root, 1, 2025, 3), 0u);
    // Our file goes; the link is no file of ours and stays, and so does its month folder.
    EXPECT_FALSE(fs::exists(root / "A/2001/2/J-1"));
    EXPECT_TRUE(fs::is_symlink(root / "A/2001/2/inner"));
    EXPECT_TRUE(fs::is_symlink(root / "A/2001/1"));
    EXPECT_TRUE(fs::exists(outside / "L/2000/1/J-1/part.stl"));
    EXPECT_TRUE(fs::exists(outside / "2000/1/J-1/part.stl"));
    EXPECT_TRUE(fs::exists(outside / "1/J-1/part.stl"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

namespace {
// Marks a file immutable (or not), so that even root cannot remove it; false when the
// file system does not support it.
bool set_immutable(const fs::path& p, bool on) {
    int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}
}  // namespace

TEST(Retention, UnremovableMonthIsWarnedAndNotCounted) {
    mvr::test::TempDir tmp;
    month_dir(tmp.path(), "A/2000/1");
    month_dir(tmp.path(), "A/2000/2");
    const fs::path stuck = tmp / "A/2000/1/J-1/part.stl";
    if (!set_immutable(stuck, true)) GTEST_SKIP() << "no immutable files here";
    mvr::test::LogCapture logs;
    EXPECT_EQ(sweep_retention(tmp.path(), 1, 2025, 3), 1u);
    set_immutable(stuck, false);
    EXPECT_TRUE(logs.has("warning mvr_fetchwell_lib::retention: retention: impossibile rimuovere 2000/1: "));
    EXPECT_TRUE(logs.has("(os error 1)"));
    EXPECT_TRUE(fs::exists(stuck));
    EXPECT_FALSE(fs::exists(tmp / "A/2000/2"));
}

// Only what the store proves the program wrote there goes: a file downloaded to that path that
// still holds the recorded content. The user's files beside it, a file of ours the user changed,
// the local side of a clash, a file that was there already with the same content, and a folder
// of the user's that merely has the shape <name>/<year>/<month> all stay, told once.
TEST(Retention, RemovesOnlyTheFilesTheProgramWroteThere) {
    mvr::test::TempDir tmp;
    const fs::path r = tmp.path();
    const auto ours = [&](const std::string& rel, mvr::SyncOutcome outcome = mvr::SyncOutcome::Downloaded) {
        write(r / rel, "body of " + rel);
        store().record(r / rel, "body of " + rel, outcome);
    };
    ours("Lab/2019/07/J-1/scan.stl");
    ours("Lab/2019/07/J-1/_da-partner/report.pdf");
    touch(r / "Lab/2019/07/J-1/note.txt");  // the user's note beside our file
    touch(r / "Lab/2019/07/J-2/mine.stl");  // a folder of the user's inside ours
    ours("Lab/2019/07/J-3/changed.stl");    // ours, then rewritten by the user
    write(r / "Lab/2019/07/J-3/changed.stl", "the user's own edit");
    ours("Lab/2019/07/J-4/clash.stl", mvr::SyncOutcome::Conflict);   // the user's side of a clash
    ours("Lab/2019/07/J-5/same.stl", mvr::SyncOutcome::Idempotent);  // there before, same content
    fs::create_directories(r / "Lab/2019/07/J-6");                   // an empty folder of the user's
    ours("Lab/2019/08/J-7/a.stl");                                   // a month of ours alone
    ours("Lab/2019/08/J-7/b.stl");
    touch(r / "Foto/2019/07/img-mine.jpg");  // the user's folder of month shape

    mvr::test::LogCapture logs;
    EXPECT_EQ(sweep_retention(r, 1, 2025, 3), 1u);
    EXPECT_FALSE(fs::exists(r / "Lab/2019/08"));
    EXPECT_TRUE(logs.has("retention: rimossa partizione 2019/08"));
    EXPECT_FALSE(fs::exists(r / "Lab/2019/07/J-1/scan.stl"));
    EXPECT_FALSE(fs::exists(r / "Lab/2019/07/J-1/_da-partner"));
    for (auto stays :
         {"Lab/2019/07/J-1/note.txt", "Lab/2019/07/J-2/mine.stl", "Lab/2019/07/J-3/changed.stl",
          "Lab/2019/07/J-4/clash.stl", "Lab/2019/07/J-5/same.stl", "Lab/2019/07/J-6", "Foto/2019/07/img-mine.jpg"})
        EXPECT_TRUE(fs::exists(r / stays)) << stays;
    EXPECT_EQ(logs.count("retention: rimossa partizione 2019/07"), 0u);
    EXPECT_EQ(logs.count("non scaricati dal programma, tenuti"), 1u);
    EXPECT_TRUE(logs.has("Foto/2019/07 tenuta, il programma non vi ha scaricato alcun file"));

    // The next sweep finds the same: nothing more goes, and nothing is told again.
    mvr::test::LogCapture again;
    EXPECT_EQ(sweep_retention(r, 1, 2025, 3), 0u);
    EXPECT_TRUE(fs::exists(r / "Lab/2019/07/J-1/note.txt"));
    EXPECT_EQ(again.count("retention:"), 0u);
}

TEST(Retention, APassSkipsFilesOfMonthsItsSweepRemoves) {
    using mvr::in_expired_month;
    EXPECT_TRUE(in_expired_month("Lab/2025/02/J-1/a.stl", 1, 2025, 3));
    EXPECT_TRUE(in_expired_month("Lab\\2024\\12\\a.stl", 3, 2025, 3));
    EXPECT_FALSE(in_expired_month("Lab/2025/03/J-1/a.stl", 1, 2025, 3));
    EXPECT_FALSE(in_expired_month("Lab/2025/02/J-1/a.stl", 0, 2025, 3));
    EXPECT_FALSE(in_expired_month("Lab/2025/02", 1, 2025, 3));  // the month folder itself is no file in it
    EXPECT_FALSE(in_expired_month(".mvr/2020/01/a", 1, 2025, 3));
    EXPECT_FALSE(in_expired_month("Lab/2020/13/a", 1, 2025, 3));
    EXPECT_FALSE(in_expired_month("Lab/../2020/01/a", 1, 2025, 3));
}
