#include "download/local_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "download/test_faulty_fs.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace mvr;

TEST(LocalPath, SafetyRule) {
    struct Case {
        const char* rel;
        bool safe;
    };
    const Case cases[] = {
        {"a/../b.stl", false},
        {"..\\b.stl", false},
        {"\\abs\\b.stl", false},
        {"/abs/b.stl", false},
        {"C:\\x\\b.stl", false},
        {"C:b.stl", false},
        {"\\\\server\\share\\b.stl", false},
        {"a/b/..", false},
        {"a\\..\\..\\x", false},
        {"./a/b.stl", true},
        {"a//b.stl", true},
        {"a/./b.stl", true},
        {"", true},
        {"a\\b\\part.stl", true},
        {"...", true},
        {"..a/b", true},
        {"a/C:/b", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_safe_relative_path(c.rel), c.safe) << c.rel;
    EXPECT_FALSE(is_safe_relative_path(std::string_view("a\0b", 3)));
}

TEST(LocalPath, JoinAndParent) {
    EXPECT_EQ(join_local_path("/data", "a\\b\\part.stl"), "/data/a/b/part.stl");
    EXPECT_EQ(join_local_path("/data/", "a/b.stl"), "/data/a/b.stl");
    EXPECT_EQ(join_local_path("/data", ""), "/data/");
    EXPECT_EQ(join_local_path("", "a\\b\\part.stl"), "a/b/part.stl");
    struct Case {
        const char* rel;
        std::optional<std::string> parent;
    };
    const Case cases[] = {
        {"a\\b\\part.stl", "a\\b"}, {"part.stl", ""},   {"", std::nullopt}, {"./a.stl", "."},
        {"a//b.stl", "a"},          {"a/./b.stl", "a"}, {"a/b/", "a"},
    };
    for (const auto& c : cases) {
        auto p = parent_text(c.rel);
        ASSERT_EQ(p.has_value(), c.parent.has_value()) << c.rel;
        if (p) {
            EXPECT_EQ(std::string(*p), *c.parent) << c.rel;
        }
    }
}

TEST(DestinationRoot, DataFolderAndNamesTooLong) {
    using V = DestinationRoot::Verdict;
    mvr::test::TempDir tmp;
    fs::create_directories(tmp / "Mevrano/.mvr");
    fs::create_directories(tmp / "Mevrano/Lab");
    fs::create_symlink(tmp / "Mevrano", tmp / "via-link");
    const fs::path data = tmp / "Mevrano/.mvr";
    struct Case {
        const char* rel;
        V verdict;
    };
    const Case cases[] = {
        {".mvr/synced.db", V::Unsafe}, {".mvr\\x\\y", V::Unsafe}, {"./.mvr", V::Unsafe},    {".mvr", V::Unsafe},
        {".mvrx/a", V::Fine},          {"Lab/.mvr/a", V::Fine},   {"Lab/J/a.stl", V::Fine}, {"", V::Fine},
        {"../x", V::Unsafe},
    };
    // The root as the user wrote it, or through a link: the data folder is found either way.
    for (const fs::path& root : {tmp / "Mevrano", tmp / "via-link", tmp / "Mevrano/"}) {
        DestinationRoot dest(root, data);
        for (const auto& c : cases) EXPECT_EQ(dest.check(c.rel), c.verdict) << root << " + " << c.rel;
    }
    // A root inside the data folder holds nothing.
    DestinationRoot inside(data / "sub", data);
    EXPECT_EQ(inside.check("Lab/a.stl"), V::Unsafe);

    DestinationRoot dest(tmp / "Mevrano", data);
    EXPECT_EQ(dest.name_max(), static_cast<std::size_t>(::pathconf(tmp.path().c_str(), _PC_NAME_MAX)));
    const std::string longest(dest.name_max(), 'n');
    EXPECT_EQ(dest.check("Lab/" + longest), V::Fine);
    EXPECT_EQ(dest.check("Lab/" + longest + "n"), V::Unsafe);
    EXPECT_EQ(dest.check(longest + "n/a.stl"), V::Unsafe);
    // A root that does not exist yet takes the limit of the folder that will hold it.
    EXPECT_EQ(DestinationRoot(tmp / "new/deeper", data).name_max(), dest.name_max());
}

TEST(SafeFileWriter, WritesOnlyOnCommitAndCleansUp) {
    mvr::test::TempDir tmp;
    const fs::path root = tmp / "root";
    {
        auto w = SafeFileWriter::open(root, "a\\b/c.txt");
        ASSERT_TRUE(w.ok()) << app_error_message(w.error());
        ASSERT_TRUE(w->write("hello", 5).ok());
        EXPECT_FALSE(fs::exists(root / "a/b/c.txt"));
        ASSERT_TRUE(*w->commit());
    }
    std::ifstream in(root / "a/b/c.txt");
    std::string body((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(body, "hello");
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "a/b"), {}), 1);
    {
        // Dropped without commit: no temporary file, and the folders it made are gone.
        auto w = SafeFileWriter::open(root, "x/y/z.txt");
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(w->write("part", 4).ok());
    }
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "a/b"), {}), 1);
}

namespace {
// What a process killed mid-download leaves: a file of the exact shape, marked with the process's
// mark and its own inode.
void leave_leftover(const fs::path& p) {
    std::ofstream(p) << "cut";
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    const std::string mark = p.filename().string().substr(5, 16) + ":" + std::to_string(st.st_ino);
    ASSERT_EQ(::setxattr(p.c_str(), "user.mevrano-fetchwell.part", mark.data(), mark.size(), 0), 0);
}
}  // namespace

TEST(SafeFileWriter, OnlyMarkedLeftoversOfAnEndedProcessGoWhenTheFolderIsWrittenAgain) {
    mvr::test::TempDir tmp;
    const fs::path root = tmp / "root";
    fs::create_directories(root / "job");
    leave_leftover(root / "job/.mvr-0011223344556677-8899aabbccddeeff.part");
    // The user's own files of our names' shapes, with no mark, and a copy of a leftover that
    // took its mark along (another inode): all stay.
    std::ofstream(root / "job/.mvr-notes.part") << "my notes";
    std::ofstream(root / "job/.mvr-1122334455667788-99aabbccddeeff00.part") << "mine";
    std::ofstream(root / "job/.mvr-00112233445566aa.part") << "mine too";
    leave_leftover(root / "job/.mvr-aaaaaaaaaaaaaaaa-bbbbbbbbbbbbbbbb.part");
    fs::copy_file(root / "job/.mvr-aaaaaaaaaaaaaaaa-bbbbbbbbbbbbbbbb.part",
                  root / "job/.mvr-aaaaaaaaaaaaaaaa-cccccccccccccccc.part");
    {
        char mark[64];
        const ssize_t n = ::getxattr((root / "job/.mvr-aaaaaaaaaaaaaaaa-bbbbbbbbbbbbbbbb.part").c_str(),
                                     "user.mevrano-fetchwell.part", mark, sizeof mark);
        ASSERT_GT(n, 0);
        ASSERT_EQ(::setxattr((root / "job/.mvr-aaaaaaaaaaaaaaaa-cccccccccccccccc.part").c_str(),
                             "user.mevrano-fetchwell.part", mark, static_cast<size_t>(n), 0),
                  0);
        fs::remove(root / "job/.mvr-aaaaaaaaaaaaaaaa-bbbbbbbbbbbbbbbb.part");
    }
    fs::create_directory(root / "job/.mvr-folder.part");  // not a file: left alone
    std::ofstream(root / "job/other.part") << "user file";

    mvr::test::LogCapture logs;
    auto running = SafeFileWriter::open(root, "job/a.stl");
    ASSERT_TRUE(running.ok());
    ASSERT_TRUE(running->write("aa", 2).ok());
    // A second download into the same folder while the first still runs keeps its file.
    auto second = SafeFileWriter::open(root, "job/b.stl");
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(second->write("bb", 2).ok());
    ASSERT_TRUE(*running->commit());
    ASSERT_TRUE(*second->commit());

    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root / "job")) names.insert(e.path().filename().string());
    EXPECT_EQ(names,
              (std::set<std::string>{"a.stl", "b.stl", ".mvr-notes.part", ".mvr-1122334455667788-99aabbccddeeff00.part",
                                     ".mvr-00112233445566aa.part", ".mvr-aaaaaaaaaaaaaaaa-cccccccccccccccc.part",
                                     ".mvr-folder.part", "other.part"}));
    // Each file kept is named once, however often the folder is written.
    EXPECT_EQ(logs.count("non è un file temporaneo lasciato dal programma"), 5u);
    EXPECT_EQ(logs.count(".mvr-notes.part tenuto"), 1u);
    ASSERT_TRUE(SafeFileWriter::open(root, "job/c.stl").ok());
    EXPECT_EQ(logs.count("non è un file temporaneo lasciato dal programma"), 5u);
}

// A temporary file carries its mark from the start, so that a later process may remove it.
TEST(SafeFileWriter, ATemporaryFileCarriesItsMark) {
    mvr::test::TempDir tmp;
    auto w = SafeFileWriter::open(tmp.path(), "job/a.stl");
    ASSERT_TRUE(w.ok());
    std::vector<fs::path> temps;
    for (const auto& e : fs::directory_iterator(tmp / "job")) temps.push_back(e.path());
    ASSERT_EQ(temps.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(temps[0].c_str(), &st), 0);
    char mark[64];
    const ssize_t n = ::getxattr(temps[0].c_str(), "user.mevrano-fetchwell.part", mark, sizeof mark);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(mark, static_cast<size_t>(n)),
              temps[0].filename().string().substr(5, 16) + ":" + std::to_string(st.st_ino));
}

TEST(SafeFileWriter, LinksInsideTheRootDoNotLeadOut) {
    mvr::test::TempDir tmp;
    const fs::path root = tmp / "root";
    fs::create_directories(root);
    fs::create_directories(tmp / "outside");
    fs::create_symlink(tmp / "outside", root / "link");
    auto w = SafeFileWriter::open(root, "link/evil.txt");
    EXPECT_FALSE(w.ok());
    EXPECT_FALSE(fs::exists(tmp / "outside/evil.txt"));
    // A link at the final name that leads nowhere is replaced, never written through.
    fs::create_symlink(tmp / "outside/target.txt", root / "file.txt");
    auto w2 = SafeFileWriter::open(root, "file.txt");
    ASSERT_TRUE(w2.ok());
    ASSERT_TRUE(w2->write("x", 1).ok());
    ASSERT_TRUE(*w2->commit());
    EXPECT_FALSE(fs::exists(tmp / "outside/target.txt"));
    EXPECT_FALSE(fs::is_symlink(root / "file.txt"));
}

namespace {

// Makes every rename with RENAME_NOREPLACE fail with EINVAL in this process, as on NFS, and
// every hard link fail with `link_errno` unless it is 0.
void refuse_noreplace_renames(int link_errno) {
    sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 link_errno ? SECCOMP_RET_ERRNO | static_cast<unsigned>(link_errno) : SECCOMP_RET_ALLOW),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(f)), f};
    ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog), 0);
    errno = 0;
    ASSERT_NE(::renameat2(AT_FDCWD, "/nonexistent-a", AT_FDCWD, "/nonexistent-b", RENAME_NOREPLACE), 0);
    ASSERT_EQ(errno, EINVAL);
    errno = 0;
    ASSERT_NE(::linkat(AT_FDCWD, "/nonexistent-a", AT_FDCWD, "/nonexistent-b", 0), 0);
    ASSERT_EQ(errno, link_errno ? link_errno : ENOENT);
}

// Whatever took the final name while the body was written stays as it is; a free name is
// taken.
void commit_never_replaces_what_appeared_meanwhile(const fs::path& tmp) {
    const fs::path root = tmp / "root";
    fs::create_directories(tmp / "outside");
    std::ofstream(tmp / "outside/real.txt") << "theirs";
    const struct {
        const char* what;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"nothing", nullptr},
        {"a file", [](const fs::path& p) { std::ofstream(p) << "user"; }},
        {"a link to a file", [&](const fs::path& p) { fs::create_symlink(tmp / "outside/real.txt", p); }},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "job" + std::to_string(n++) + "/a.stl";
        auto w = SafeFileWriter::open(root, name);
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(w->write("ours", 4).ok());
        const fs::path dest = root / name;
        if (c.make) c.make(dest);
        const auto type_before = fs::symlink_status(dest).type();
        auto placed = w->commit();
        ASSERT_TRUE(placed.ok()) << app_error_message(placed.error());
        EXPECT_EQ(*placed, !c.make);
        if (c.make) {
            EXPECT_EQ(fs::symlink_status(dest).type(), type_before);
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), {}), 1);  // no temporary file
    }
    std::ifstream in(tmp / "outside/real.txt");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "theirs");
    std::ifstream ours(root / "job0/a.stl");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(ours)), {}), "ours");
    std::ifstream user(root / "job1/a.stl");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(user)), {}), "user");
}

}  // namespace

TEST(SafeFileWriter, CommitNeverReplacesWhatAppearedMeanwhile) {
    mvr::test::TempDir tmp;
    commit_never_replaces_what_appeared_meanwhile(tmp.path());
}

// The same where the file system refuses the no-replace rename (in a child process, so that
// the refusal stays there), and hard links too.
TEST(SafeFileWriter, CommitNeverReplacesWithoutNoReplaceRenames) {
    const struct {
        int link_errno;
        const char* where;
    } cases[] = {
        {0, "hard links work (NFS)"},
        {EPERM, "hard links refused (VirtualBox shared folders, FUSE mounts such as rclone or s3fs)"},
        {EOPNOTSUPP, "hard links not supported"},
        {ENOSYS, "hard links not built (a FUSE mount without them)"},
    };
    mvr::test::TempDir tmp;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        const fs::path dir = tmp.path() / std::to_string(c.link_errno);
        EXPECT_EXIT(
            {
                refuse_noreplace_renames(c.link_errno);
                if (!testing::Test::HasFailure()) commit_never_replaces_what_appeared_meanwhile(dir);
                std::exit(testing::Test::HasFailure() ? 1 : 0);
            },
            testing::ExitedWithCode(0), "");
    }
}

namespace {

using mvr::test::FaultyFs;
using mvr::test::FsCall;

// What the writer tells the record of its taking of the name, in order; the `failing`-th
// filling (from 1) fails.
class NotedRecord final : public CopyRecord {
public:
    explicit NotedRecord(int failing) : failing_(failing) {}
    Result<void> filling(std::optional<FileIdentity> file) override {
        notes += file ? "identity " : "filling ";
        if (++fillings_ == failing_) return AppError::db("record refused");
        return ok();
    }
    void filled() override { notes += "filled"; }
    std::string notes;

private:
    int failing_;
    int fillings_ = 0;
};

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

std::string content_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

// Each fault the file system may give while the finished body takes its name, on each way of
// taking it: the name ends with our whole file, with what someone else put there meanwhile,
// or as it was (free), and the folder holds nothing else of ours.
TEST(SafeFileWriter, EveryFaultOfACommitLeavesTheNameFreeOrWithAWholeFile) {
    // A no-replace rename; a hard link where the rename lacks the flag (NFS); where links are
    // refused too, the copy: an empty file takes the name and the body is renamed over it.
    enum class Way { Rename, Link, Copy };
    enum class Name { Ours, Theirs, Free, OursTheirsBeside };
    // The user writes into the file at the name, or saves anew as editors do.
    const auto theirs = [](const fs::path& p) { return [p] { std::ofstream(p) << "theirs"; }; };
    const auto saves_anew = [](const fs::path& p) {
        return [p] {
            std::ofstream(p.string() + ".new") << "theirs";
            fs::rename(p.string() + ".new", p);
        };
    };
    struct Case {
        const char* why;
        Way way;
        std::function<void(FaultyFs&, const fs::path& name)> fault;
        Name name;
        int err;             // the errno the commit fails with; -1: the record's failure; 0: it answers
        const char* notes;   // what the record was told
        int failing_record;  // the filling that fails, from 1; 0: none
    };
    const auto none = [](FaultyFs&, const fs::path&) {};
    const auto fail = [](FsCall call, int err, int nth = 0) {
        return [=](FaultyFs& calls, const fs::path&) { calls.fail(call, err, nth); };
    };
    const Case cases[] = {
        {"the no-replace rename takes a free name", Way::Rename, none, Name::Ours, 0, "", 0},
        {"a rename across devices fails", Way::Rename, fail(FsCall::RenameNoReplace, EXDEV), Name::Free, EXDEV, "", 0},
        {"a refused rename fails", Way::Rename, fail(FsCall::RenameNoReplace, EPERM), Name::Free, EPERM, "", 0},
        {"only EINVAL tells an unknown flag", Way::Rename, fail(FsCall::RenameNoReplace, ENOTSUP), Name::Free, ENOTSUP,
         "", 0},
        {"a write error that only the close reports (NFS)", Way::Rename, fail(FsCall::Close, EIO, 1), Name::Free, EIO,
         "", 0},
        {"the hard link takes a free name", Way::Link, none, Name::Ours, 0, "", 0},
        {"a file appears right before the link", Way::Link,
         [&](FaultyFs& calls, const fs::path& p) { calls.before(FsCall::Link, theirs(p)); }, Name::Theirs, 0, "", 0},
        {"a link across devices fails", Way::Link, fail(FsCall::Link, EXDEV), Name::Free, EXDEV, "", 0},
        {"links refused: the copy takes the name", Way::Copy, none, Name::Ours, 0, "filling filled", 0},
        {"links not supported: the copy", Way::Link, fail(FsCall::Link, ENOTSUP), Name::Ours, 0, "filling filled", 0},
        {"links not built: the copy", Way::Link, fail(FsCall::Link, ENOSYS), Name::Ours, 0, "filling filled", 0},
        {"copy: the body cannot be synced", Way::Copy, fail(FsCall::Sync, EIO, 1), Name::Free, EIO, "filled", 0},
        {"copy: the disk is full when the name is taken", Way::Copy, fail(FsCall::CreateExclusive, ENOSPC, 1),
         Name::Free, ENOSPC, "filling filled", 0},
        {"copy: the body cannot be renamed over the empty file", Way::Copy, fail(FsCall::Rename, EIO, 1), Name::Free,
         EIO, "filling filled", 0},
        {"copy: the record cannot be written", Way::Copy, none, Name::Free, -1, "filling filled", 1},
        {"copy: the empty file's identity cannot be read", Way::Copy, fail(FsCall::Stat, EIO, 1), Name::Free, EIO,
         "filling filled", 0},
        {"copy: the user saves a file right before the name is taken", Way::Copy,
         [&](FaultyFs& calls, const fs::path& p) { calls.before(FsCall::CreateExclusive, theirs(p)); }, Name::Theirs, 0,
         "filling filled", 0},
        {"copy: the user writes into our empty file before the body takes its place", Way::Copy,
         [&](FaultyFs& calls, const fs::path& p) { calls.before(FsCall::Stat, theirs(p), 2); }, Name::Theirs, 0,
         "filling filled", 0},
        // The last check is made on what the name holds right before the rename.
        {"copy: the user saves anew (a new file renamed over the name) before the last check", Way::Copy,
         [&](FaultyFs& calls, const fs::path& p) { calls.before(FsCall::OpenFile, saves_anew(p)); }, Name::Theirs, 0,
         "filling filled", 0},
        {"copy: the user writes into our empty file right before the last check", Way::Copy,
         [&](FaultyFs& calls, const fs::path& p) { calls.before(FsCall::OpenFile, theirs(p)); }, Name::Theirs, 0,
         "filling filled", 0},
        // After it, the rename replaces our empty file with the bytes written into it: they are
        // saved beside the name.
        {"copy: the user writes into our empty file between the last check and the rename", Way::Copy,
         [&](FaultyFs& calls, const fs::path& p) { calls.before(FsCall::Rename, theirs(p)); }, Name::OursTheirsBeside,
         0, "filling filled", 0},
    };
    mvr::test::TempDir tmp;
    const fs::path root = tmp / "root";
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path folder = root / ("job" + std::to_string(++n));
        fs::create_directories(folder);
        FaultyFs calls;
        NotedRecord record(c.failing_record);
        {
            auto w = SafeFileWriter::open(root, folder.filename().string() + "/a.stl", calls);
            ASSERT_TRUE(w.ok()) << app_error_message(w.error());
            ASSERT_TRUE(w->write("ours", 4).ok());
            if (c.way != Way::Rename) calls.fail(FsCall::RenameNoReplace, EINVAL);
            if (c.way == Way::Copy) calls.fail(FsCall::Link, EPERM);
            c.fault(calls, folder / "a.stl");
            auto placed = w->commit(&record);
            if (c.err == 0) {
                ASSERT_TRUE(placed.ok()) << app_error_message(placed.error());
                EXPECT_EQ(*placed, c.name == Name::Ours || c.name == Name::OursTheirsBeside);
                EXPECT_EQ(w->saved_aside().has_value(), c.name == Name::OursTheirsBeside);
            } else {
                ASSERT_FALSE(placed.ok());
                EXPECT_EQ(placed.error().text(),
                          c.err < 0 ? AppError::db("record refused").text() : from_errno(c.err).text());
            }
        }
        EXPECT_EQ(record.notes, c.notes);
        if (c.name == Name::Free) {
            EXPECT_EQ(names_in(folder), std::set<std::string>{});
        } else if (c.name == Name::OursTheirsBeside) {
            EXPECT_EQ(names_in(folder), (std::set<std::string>{"a.stl", "a (copia locale).stl"}));
            EXPECT_EQ(content_of(folder / "a.stl"), "ours");
            EXPECT_EQ(content_of(folder / "a (copia locale).stl"), "theirs");
        } else {
            EXPECT_EQ(names_in(folder), std::set<std::string>{"a.stl"});
            EXPECT_EQ(content_of(folder / "a.stl"), c.name == Name::Ours ? "ours" : "theirs");
        }
    }
}

// A step of opening or writing that fails leaves the root as it was: no temporary file and
// none of the folders the writer made; a step that has a way round takes it.
TEST(SafeFileWriter, AFailedStepBeforeTheCommitLeavesNothingBehind) {
    struct Case {
        const char* why;
        bool folders_there;  // x/y are there before (none where a step fails)
        FsCall call;
        int err;
        int nth;
        int fails_with;  // 0: the file is written after all
    };
    const Case cases[] = {
        {"the disk fills while the body is written", false, FsCall::WriteAll, ENOSPC, 2, ENOSPC},
        {"the disk fills while the folders are made", false, FsCall::MakeFolder, ENOSPC, 2, ENOSPC},
        {"the temporary file may not be made", false, FsCall::CreateExclusive, EACCES, 1, EACCES},
        {"a temporary name is taken: another is tried", false, FsCall::CreateExclusive, EEXIST, 1, 0},
        {"a kernel without openat2: the folders are walked", true, FsCall::OpenBeneath, ENOSYS, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        mvr::test::TempDir tmp;
        const fs::path root = tmp / "root";
        fs::create_directories(c.folders_there ? root / "x/y" : root);
        FaultyFs calls;
        calls.fail(c.call, c.err, c.nth);
        std::optional<AppError> failure;
        {
            auto w = SafeFileWriter::open(root, "x/y/z.stl", calls);
            if (!w.ok()) failure = w.error();
            for (const char* piece : {"first ", "second"})
                if (!failure)
                    if (auto r = w->write(piece, 6); !r.ok()) failure = r.error();
            if (!failure) {
                auto placed = w->commit();
                ASSERT_TRUE(placed.ok()) << app_error_message(placed.error());
                EXPECT_TRUE(*placed);
            }
        }
        if (c.fails_with == 0) {
            EXPECT_FALSE(failure.has_value()) << app_error_message(*failure);
            EXPECT_EQ(content_of(root / "x/y/z.stl"), "first second");
            EXPECT_EQ(names_in(root / "x/y"), std::set<std::string>{"z.stl"});
        } else {
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->text(), from_errno(c.fails_with).text());
            EXPECT_EQ(names_in(root), std::set<std::string>{});
        }
    }
}

// A root folder that is not there is made with the folders above it; one that cannot be made
// fails the file with the reason it could not, not with its absence.
TEST(SafeFileWriter, AMissingRootIsMadeOrItsFailureTold) {
    for (const int err : {0, EACCES, EROFS}) {
        SCOPED_TRACE(err);
        mvr::test::TempDir tmp;
        FaultyFs calls;
        if (err != 0) calls.fail(FsCall::MakeRoot, err);
        auto w = SafeFileWriter::open(tmp / "not/yet", "a.stl", calls);
        if (err == 0) {
            ASSERT_TRUE(w.ok()) << app_error_message(w.error());
            ASSERT_TRUE(w->write("ours", 4).ok());
            ASSERT_TRUE(*w->commit());
            EXPECT_EQ(content_of(tmp / "not/yet/a.stl"), "ours");
        } else {
            ASSERT_FALSE(w.ok());
            EXPECT_EQ(w.error().text(), from_errno(err).text());
            EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{});
        }
    }
}

// Each step of the sweep of a marked leftover failing, and a file of the user's put at the
// leftover's name while it is looked at: the file at the name stays, named in the log as kept
// where a look at it or its removal failed. A fault before any look at the folder's files
// (the folder's own look, its listing) keeps them all unnamed. Only a file renamed over the
// name between the last look and the removal would go unseen: the kernel removes a name
// whatever it holds then.
TEST(SafeFileWriter, ALeftoverWhoseSweepFailsOrThatTheUserReplacedStays) {
    const std::string leftover = ".mvr-0011223344556677-8899aabbccddeeff.part";
    // The user saves their file over the name, as editors do (a new file renamed there).
    const auto users_file = [](const fs::path& p) {
        return [p] {
            std::ofstream(p.string() + ".new") << "mine";
            fs::rename(p.string() + ".new", p);
        };
    };
    struct Case {
        const char* why;
        std::function<void(FaultyFs&, const fs::path& leftover)> fault;
        const char* left;  // what the name holds after the sweep; "": nothing
        bool named;        // in the log as kept
    };
    const auto fail = [](FsCall call, int err, int nth = 1) {
        return [=](FaultyFs& calls, const fs::path&) { calls.fail(call, err, nth); };
    };
    const Case cases[] = {
        {"no fault: the leftover goes", [](FaultyFs&, const fs::path&) {}, "", false},
        {"the folder's look", fail(FsCall::Stat, EIO), "cut", false},
        {"the folder's listing", fail(FsCall::ListNames, EIO), "cut", false},
        {"the leftover's open", fail(FsCall::OpenFile, EACCES), "cut", true},
        {"the look at the open leftover", fail(FsCall::Stat, EIO, 2), "cut", true},
        {"the mark's read", fail(FsCall::ReadAttribute, EIO), "cut", true},
        {"the look at the name after the mark's read", fail(FsCall::StatAt, EIO), "cut", true},
        {"its removal", fail(FsCall::Unlink, EACCES), "cut", true},
        {"the user's file put at the name before the mark is read",
         [&](FaultyFs& calls, const fs::path& p) { calls.before(FsCall::ReadAttribute, users_file(p)); }, "mine", true},
        {"the user's file put at the name after the mark was read",
         [&](FaultyFs& calls, const fs::path& p) { calls.before(FsCall::StatAt, users_file(p)); }, "mine", true},
    };
    // One root for all, so that no folder of a case has the inode of an earlier one's (each is
    // swept once in a process).
    mvr::test::TempDir tmp;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string job = "job" + std::to_string(++n);
        fs::create_directories(tmp / job);
        leave_leftover(tmp / job / leftover);
        mvr::test::LogCapture logs;
        FaultyFs calls;
        c.fault(calls, tmp / job / leftover);
        {
            auto w = SafeFileWriter::open(tmp.path(), job + "/a.stl", calls);
            ASSERT_TRUE(w.ok()) << app_error_message(w.error());
            ASSERT_TRUE(w->write("ours", 4).ok());
            ASSERT_TRUE(*w->commit());
        }
        EXPECT_EQ(content_of(tmp / job / "a.stl"), "ours");
        if (*c.left) {
            EXPECT_EQ(names_in(tmp / job), (std::set<std::string>{"a.stl", leftover}));
            EXPECT_EQ(content_of(tmp / job / leftover), c.left);
        } else {
            EXPECT_EQ(names_in(tmp / job), std::set<std::string>{"a.stl"});
        }
        EXPECT_EQ(logs.count(leftover + " tenuto"), c.named ? 1u : 0u);
    }
}

// A temporary file whose mark cannot be set (a file system without user attributes, or no room
// for one): the download still takes its name, and should the program end while the file is
// there, it stays as nobody's proven leftover: a later process's sweep keeps it. With its mark,
// that sweep removes it.
TEST(SafeFileWriter, ATemporaryFileWithoutItsMarkOutlivesTheEndOfTheProgram) {
    const struct {
        const char* why;
        int err;  // of the mark's set; 0: it is set
    } cases[] = {
        {"the mark is set", 0},
        {"no user attributes on the file system", ENOTSUP},
        {"no room for the attribute", ENOSPC},
    };
    mvr::test::TempDir tmp;
    // The sweep of a later process, in a child that runs this test anew up to it (a process mark
    // of its own): it looks at the folders of this process, whose path it finds in the setting.
    ::setenv("MVR_TEST_ENDED_ROOT", tmp.path().c_str(), 0);
    std::vector<std::string> left;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string job = std::to_string(c.err);
        FaultyFs calls;
        if (c.err != 0) calls.fail(FsCall::WriteAttribute, c.err);
        {
            auto w = SafeFileWriter::open(tmp.path(), job + "/a.stl", calls);
            ASSERT_TRUE(w.ok()) << app_error_message(w.error());
            ASSERT_TRUE(w->write("ours", 4).ok());
            ASSERT_TRUE(*w->commit());
        }
        EXPECT_EQ(content_of(tmp / job / "a.stl"), "ours");
        {
            auto w = SafeFileWriter::open(tmp.path(), job + "/b.stl", calls);
            ASSERT_TRUE(w.ok()) << app_error_message(w.error());
            ASSERT_TRUE(w->write("cut", 3).ok());
            calls.end_after(0);
        }
        std::set<std::string> names = names_in(tmp / job);
        names.erase("a.stl");
        ASSERT_EQ(names.size(), 1u) << "the temporary file of the cut download";
        left.push_back(job + "/" + *names.begin());
        char mark[64];
        EXPECT_EQ(::getxattr((tmp / left.back()).c_str(), "user.mevrano-fetchwell.part", mark, sizeof mark) > 0,
                  c.err == 0);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const fs::path ended = std::getenv("MVR_TEST_ENDED_ROOT");
            for (const auto& c : cases)
                if (!SafeFileWriter::open(ended, std::to_string(c.err) + "/later.stl").ok()) std::exit(1);
            std::error_code ec;
            fs::remove_all(tmp.path(), ec);  // this child's own run up to here
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    ::unsetenv("MVR_TEST_ENDED_ROOT");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].why);
        EXPECT_EQ(fs::exists(tmp / left[i]), cases[i].err != 0);
    }
}

#include "download/timestamp.h"

TEST(Timestamp, FractionOnlyWhenNotZeroWithFewestDigits) {
    using namespace std::chrono;
    const auto base = sys_days{year{2025} / 3 / 7} + hours{9} + minutes{15} + seconds{2};
    const auto tp = [&](long long ns) { return time_point_cast<system_clock::duration>(base + nanoseconds{ns}); };
    EXPECT_EQ(timestamp_text(tp(0)), "2025-03-07T09:15:02+00:00");
    EXPECT_EQ(timestamp_text(tp(123000000)), "2025-03-07T09:15:02.123+00:00");
    EXPECT_EQ(timestamp_text(tp(123456000)), "2025-03-07T09:15:02.123456+00:00");
    EXPECT_EQ(timestamp_text(tp(123456700)), "2025-03-07T09:15:02.123456700+00:00");
}
