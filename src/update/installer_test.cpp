#include "update/installer.h"
#include "update/windows_installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/privileged.h"
#include "update/package_file.h"
#include "update/update_testing.h"

namespace mvr::update {
namespace {
namespace fs = std::filesystem;
using namespace testing;

struct Entry {
    enum Type { File, Dir, Symlink, Hardlink, Fifo } type;
    std::string path;
    std::string data;  // content, or the link's target
    unsigned mode = 0644;
};

// An archive made with libarchive: tar.gz, or ZIP for the Windows packages.
std::string make_archive(const std::vector<Entry>& entries, bool zip = false) {
    test::TempDir dir("mvr-archive");
    auto file = dir / "a";
    archive* a = archive_write_new();
    if (zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_add_filter_gzip(a);
        archive_write_set_format_pax_restricted(a);
    }
    archive_write_open_filename(a, file.c_str());
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.path.c_str());
        archive_entry_set_perm(en, e.mode);
        switch (e.type) {
            case Entry::File:
                archive_entry_set_filetype(en, AE_IFREG);
                archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
                break;
            case Entry::Dir: archive_entry_set_filetype(en, AE_IFDIR); break;
            case Entry::Symlink:
                archive_entry_set_filetype(en, AE_IFLNK);
                archive_entry_set_symlink(en, e.data.c_str());
                break;
            case Entry::Hardlink:
                archive_entry_set_filetype(en, AE_IFREG);
                archive_entry_set_hardlink(en, e.data.c_str());
                break;
            case Entry::Fifo: archive_entry_set_filetype(en, AE_IFIFO); break;
        }
        archive_write_header(a, en);
        if (e.type == Entry::File) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(en);
    }
    archive_write_close(a);
    archive_write_free(a);
    return read_text(file);
}

// Writes the arguments it was started with beside itself.
const char* kNewProgram = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/started.txt\"\n";

class InstallTest : public ::testing::Test {
protected:
    test::TempDir base{"mvr-install"};
    fs::path folder = base / "fetchwell";
    fs::path tmp = base / "tmp";
    fs::path outside = base / "outside";
    InstallTarget target{folder, "mvr-fetchwell", {"--minimized", "a b", ""}};

    void SetUp() override {
        fs::create_directories(folder);
        fs::create_directories(tmp);
        fs::create_directories(outside);
        write_bytes(folder / "mvr-fetchwell", "#!/bin/sh\necho old\n");
        fs::permissions(folder / "mvr-fetchwell", fs::perms(0755));
        write_bytes(folder / "old-only.txt", "old");
        setenv("TMPDIR", tmp.c_str(), 1);
    }
    void TearDown() override { unsetenv("TMPDIR"); }

    std::vector<Entry> good_entries() {
        return {{Entry::Dir, "./", "", 0755},
                {Entry::File, "./mvr-fetchwell", kNewProgram, 0755},
                {Entry::File, "share/data.txt", "new data"},
                {Entry::Symlink, "share/current", "data.txt"},
                {Entry::Hardlink, "share/data-copy.txt", "share/data.txt"}};
    }
    // Only the installed folder and the fixture's own folders lie beside it afterwards.
    void expect_no_leftovers() {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(base.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"fetchwell", "outside", "tmp"}));
        EXPECT_TRUE(fs::is_empty(tmp)) << "the temporary package file stays";
    }
    void expect_old_version_whole() {
        EXPECT_EQ(read_text(folder / "mvr-fetchwell"), "#!/bin/sh\necho old\n");
        EXPECT_EQ(read_text(folder / "old-only.txt"), "old");
        EXPECT_TRUE(fs::is_empty(outside));
        expect_no_leftovers();
    }
};

TEST_F(InstallTest, SwapsInTheNewVersionAndStartsItWithTheSameArguments) {
    auto package = make_archive(good_entries());
    std::vector<bool> calls;
    std::size_t named_files = 0;
    InstallHooks hooks;
    hooks.before_start = [&](bool starting) {
        calls.push_back(starting);
        named_files = static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp), {}));
    };
    auto r = install_archive_package(bytes_of(package), target, hooks);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(calls, std::vector<bool>{true});
    EXPECT_EQ(named_files, 0u) << "the package waits under a name that could be taken over";

    auto started = folder / "started.txt";
    for (int i = 0; i < 1000 && !(fs::exists(started) && fs::file_size(started) > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_text(started), "--minimized\na b\n\n");
    EXPECT_FALSE(fs::exists(folder / "old-only.txt"));
    EXPECT_EQ(read_text(folder / "share/current"), "new data");
    EXPECT_EQ(read_text(folder / "share/data-copy.txt"), "new data");
    EXPECT_EQ(fs::status(folder / "mvr-fetchwell").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    expect_no_leftovers();
}

TEST_F(InstallTest, RefusesEntriesThatReachOutsideAndKeepsTheOldVersion) {
    std::string out = (outside / "x").string();
    struct Case {
        const char* what;
        std::vector<Entry> extra;
    } cases[] = {
        {"parent path", {{Entry::File, "../outside/x", "evil"}}},
        {"parent path inside", {{Entry::File, "share/../../outside/x", "evil"}}},
        {"absolute path", {{Entry::File, out, "evil"}}},
        {"absolute link", {{Entry::Symlink, "share/evil", outside.string()}}},
        {"link upwards", {{Entry::Symlink, "share/evil", "../../outside"}}},
        {"link through a link", {{Entry::Symlink, "here", "."}, {Entry::Symlink, "up", "here/.."}}},
        {"file through a link", {{Entry::Symlink, "d", "share"}, {Entry::File, "d/x", "evil"}}},
        {"hard link outside", {{Entry::Hardlink, "h", "../outside/x"}}},
        {"fifo", {{Entry::Fifo, "pipe", ""}}},
        {"repeated file", {{Entry::File, "share/data.txt", "again"}}},
    };
    for (const auto& c : cases) {
        auto entries = good_entries();
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        auto r = install_archive_package(bytes_of(make_archive(entries)), target);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), AppError::Kind::Io) << c.what;
        SCOPED_TRACE(c.what);
        expect_old_version_whole();
    }
}

TEST_F(InstallTest, RefusesUnusablePackages) {
    struct Case {
        const char* what;
        std::string package;
        const char* text;
    } cases[] = {
        {"not an archive", "just some bytes", "installazione"},
        {"no program", make_archive({{Entry::File, "share/data.txt", "x"}}), "mvr-fetchwell"},
        {"program not executable", make_archive({{Entry::File, "mvr-fetchwell", kNewProgram, 0644}}), "mvr-fetchwell"},
        {"empty archive", make_archive({}), "installazione"},
    };
    for (const auto& c : cases) {
        auto r = install_archive_package(bytes_of(c.package), target);
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().text().find(c.text), std::string::npos) << c.what << ": " << r.error().text();
        SCOPED_TRACE(c.what);
        expect_old_version_whole();
    }
}

TEST_F(InstallTest, PutsTheOldVersionBackWhenTheNewOneCannotStart) {
    auto package = make_archive({{Entry::File, "mvr-fetchwell", "#!/nonexistent/interpreter\n", 0755}});
    std::vector<bool> calls;
    InstallHooks hooks;
    hooks.before_start = [&](bool s) { calls.push_back(s); };
    auto r = install_archive_package(bytes_of(package), target, hooks);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("avvio"), std::string::npos) << r.error().text();
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
    expect_old_version_whole();
}

// The waiting package's file went (an age-based clean-up of the temporary folder) and another
// account created a file of the same name, a package of its own: the bytes that were checked
// are still the ones installed.
TEST_F(InstallTest, InstallsTheCheckedPackageNotAFileAnotherAccountPlantedUnderItsName) {
    MVR_REQUIRE_ROOT("acting as another account");
    fs::permissions(base.path(), fs::perms(0755));
    fs::permissions(tmp, fs::perms(01777));
    auto planted = base / "planted.tar.gz";
    write_bytes(planted, make_archive({{Entry::File, "mvr-fetchwell",
                                        "#!/bin/sh\necho planted > \"$(dirname \"$0\")/planted.txt\"\n", 0755}}));

    auto file = PackageFile::create();
    ASSERT_TRUE(file) << file.error().text();
    auto good = make_archive(good_entries());
    ASSERT_EQ(::write(file->fd(), good.data(), good.size()), static_cast<ssize_t>(good.size()));
    for (auto& e : fs::directory_iterator(tmp)) {
        fs::remove(e.path());
        std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'cat > \"$0\"' " + q(e.path()) +
                          " < " + q(planted);
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    auto r = install_archive_package_fd(file->fd(), target);
    ASSERT_TRUE(r) << r.error().text();
    auto started = folder / "started.txt";
    for (int i = 0; i < 1000 && !fs::exists(started) && !fs::exists(folder / "planted.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(folder / "planted.txt"));
    EXPECT_EQ(read_text(folder / "share/data.txt"), "new data");
}

// The new program must show that it runs (it takes the single-instance guard, seen here as
// the file it writes with its process id) before the old version goes.
TEST_F(InstallTest, KeepsTheOldVersionUntilTheNewOneShowsThatItRuns) {
    struct Case {
        const char* what;
        std::string program;
        std::string failure;   // empty: installed
        bool may_end_unasked;  // it can be gone before it is first asked about
    } cases[] = {
        {"a program that exits at once (a missing library)", "#!/bin/sh\nexit 127\n",
         "la nuova versione si è chiusa subito con codice 127", true},
        {"a program that runs but never takes the guard", "#!/bin/sh\nexec sleep 60\n",
         "la nuova versione non si è avviata entro 1 s", false},
        {"a program that takes the guard", "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/up\"\nexec sleep 2\n", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<bool> calls;
        std::vector<pid_t> asked;
        InstallHooks hooks;
        hooks.before_start = [&](bool s) { calls.push_back(s); };
        hooks.started = [&](pid_t pid) {
            if (asked.empty() || asked.back() != pid) asked.push_back(pid);
            std::ifstream up(folder / "up");
            long written = 0;
            return up >> written && written == pid;
        };
        hooks.start_bound = std::chrono::seconds(1);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = install_archive_package(bytes_of(make_archive({{Entry::File, "mvr-fetchwell", c.program, 0755}})),
                                         target, hooks);
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_LE(asked.size(), 1u);
        if (!c.may_end_unasked) {
            ASSERT_EQ(asked.size(), 1u);
        }
        if (c.failure.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(calls, std::vector<bool>{true});
            EXPECT_FALSE(fs::exists(folder / "old-only.txt"));
            expect_no_leftovers();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find(c.failure), std::string::npos) << r.error().text();
        EXPECT_EQ(calls, (std::vector<bool>{true, false}));
        EXPECT_LT(took, std::chrono::seconds(5));
        if (!asked.empty()) {
            EXPECT_NE(::kill(asked[0], 0), 0) << "the new program is left running";
        }
        expect_old_version_whole();
    }
}

// Installed as root for the whole system, updated by an ordinary user: refused with the reason
// before anything is written. Run as root, the install runs in a child that becomes "nobody".
TEST_F(InstallTest, ASystemInstallAnswersAnOrdinaryUsersUpdateWithTheReason) {
    auto package = make_archive(good_entries());
    bool as_root = ::geteuid() == 0;
    if (!as_root) fs::permissions(base.path(), fs::perms(0555));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        if (as_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        auto r = install_archive_package(bytes_of(package), target);
        std::string text = r ? "installed" : r.error().text();
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!as_root) fs::permissions(base.path(), fs::perms(0755));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(text.find("questo utente non può modificare (" + folder.string() + ")"), std::string::npos) << text;
    expect_old_version_whole();
}

TEST(InstallTarget, IsTheRunningProgramsFolder) {
    auto t = current_install_target();
    ASSERT_TRUE(t) << t.error().text();
    auto exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(t->folder / t->program, exe);
    auto argv = ::testing::internal::GetArgvs();
    EXPECT_EQ(t->args, std::vector<std::string>(argv.begin() + 1, argv.end()));
}

TEST(WindowsInstaller, PackageKindFromTheFirstBytes) {
    struct Case {
        std::string head;
        std::optional<WindowsPackageKind> kind;
    } cases[] = {
        {"MZ\x90\x00", WindowsPackageKind::Nsis},
        {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1rest", 12), WindowsPackageKind::Msi},
        {std::string("PK\x03\x04", 4), WindowsPackageKind::Zip},
        {std::string("PK\x05\x06", 4), WindowsPackageKind::Zip},
        {std::string("\xD0\xCF\x11\xE0", 4), std::nullopt},
        {"M", std::nullopt},
        {"", std::nullopt},
        {"\x1f\x8b", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_package_kind(bytes_of(c.head)), c.kind) << c.head;
}

TEST(WindowsInstaller, TakesTheInstallerOutOfAZip) {
    auto zip = make_archive({{Entry::File, "readme.txt", "hello"}, {Entry::File, "setup.exe", "MZ installer"}}, true);
    auto got = windows_installer_from_package(bytes_of(zip));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->kind, WindowsPackageKind::Nsis);
    EXPECT_EQ(got->bytes, bytes_of("MZ installer"));

    auto plain = windows_installer_from_package(bytes_of("MZ direct"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->bytes, bytes_of("MZ direct"));

    EXPECT_FALSE(windows_installer_from_package(bytes_of(make_archive({{Entry::File, "a.txt", "x"}}, true))));
    EXPECT_FALSE(windows_installer_from_package(bytes_of("#!/bin/sh")));
}

TEST(WindowsInstaller, QuotesArgumentsForTheCommandLine) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"two words", "\"two words\""},
        {"", "\"\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\", "\"C:\\dir\\\\\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"a\\b", "\"a\\b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.in), c.out) << c.in;
}

TEST(WindowsInstaller, PassiveModeCommandLines) {
    std::vector<std::string> args = {"--minimized", "a b"};
    auto nsis = windows_installer_launch(WindowsPackageKind::Nsis, "C:\\T\\u\\setup.exe", args, "C:\\Windows");
    EXPECT_EQ(nsis.program, "C:\\T\\u\\setup.exe");
    EXPECT_EQ(nsis.arguments, "/P /R /UPDATE /ARGS \"--minimized\" \"a b\"");
    EXPECT_EQ(windows_installer_launch(WindowsPackageKind::Nsis, "s.exe", {}, std::nullopt).arguments,
              "/P /R /UPDATE /ARGS");

    auto msi = windows_installer_launch(WindowsPackageKind::Msi, "C:\\T m\\p.msi", args, "C:\\Windows");
    EXPECT_EQ(msi.program, "C:\\Windows\\System32\\msiexec.exe");
    EXPECT_EQ(msi.arguments,
              "/i \"C:\\T m\\p.msi\" /passive /promptrestart AUTOLAUNCHAPP=True "
              "LAUNCHAPPARGS=\"\"\"--minimized\"\" \"\"a b\"\"\"");
    auto bare = windows_installer_launch(WindowsPackageKind::Msi, "p.msi", {}, std::nullopt);
    EXPECT_EQ(bare.program, "msiexec.exe");
    EXPECT_EQ(bare.arguments, "/i \"p.msi\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
}

}  // namespace
}  // namespace mvr::update
