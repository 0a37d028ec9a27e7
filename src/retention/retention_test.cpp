#include "retention/retention.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using mvr::sweep_retention;

namespace {
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}
void month_dir(const fs::path& root, const std::string& rel) {
    fs::create_directories(root / rel);
    touch(root / rel / "J-1" / "part.stl");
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

    EXPECT_EQ(sweep_retention(root, 1, 2025, 3), 1u);
    EXPECT_FALSE(fs::exists(root / "A/2001/2"));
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
