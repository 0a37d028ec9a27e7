#include "update/installer.h"
#include "update/windows_installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "base/posix_io.h"
#include "build_settings.h"
#include "support/privileged.h"
#include "update/package_file.h"
#include "update/swap.h"
#include "update/testing/faulty_swap_fs.h"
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

// Installs `package` as a downloaded one is installed: from a private file, through its
// descriptor.
Result<void> install_bytes(const std::vector<std::uint8_t>& package, const InstallTarget& target,
                           const InstallHooks& hooks) {
    auto file = PackageFile::create();
    if (!file.ok()) return std::move(file).error();
    if (int err = posix::write_all(file->fd(), package.data(), package.size()); err != 0) return from_errno(err);
    return install_archive_package_fd(file->fd(), target, hooks);
}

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

// The mark of the program's own folder, as the install and the release package write it.
std::string mark_text() { return std::string(build::kInstallMarkLine) + "\nThis folder is the program's own.\n"; }

// A new program run by the new-version helper in the given mode: it writes the arguments it
// was started with ("started.txt") and its process id ("up") beside itself, takes the guard and
// answers the watcher as the program's main loop does (see testing/new_version_helper.cpp).
// Run with "--which", either program only says which one it is.
std::string new_program(const std::string& mode, const std::string& before = "") {
    return "#!/bin/sh\n[ \"$1\" != --which ] || exec echo new\n" + before +
           "exec '" MVR_NEW_VERSION_HELPER "' \"$(dirname \"$0\")\" " + mode + " \"$@\"\n";
}
const std::string kNewProgram = new_program("works");
constexpr std::chrono::milliseconds kNoStartBound{2000};
// The old program: started again after a rollback, it says so beside itself.
const char* kOldProgram =
    "#!/bin/sh\n[ \"$1\" != --which ] || exec echo old\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/restarted.txt\"\n";

// What the program at `path` says it is, run: "old", "new", or empty when nothing runs there.
std::string which_program(const fs::path& path) {
    std::string cmd = q(path) + " --which 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[64];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The identity of the folder at `p` (a link followed), as a record names it.
FolderId id_of_path(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Whether the process `pid` has ended (a child not yet waited for counts as ended), or is
// stopped.
char process_state(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return 'X';
    return text[close + 2];
}
bool ended(long pid) {
    const char st = process_state(pid);
    return st == 'X' || st == 'Z';
}

// The watcher started while it is set runs on a file system without the atomic exchange
// (`exchange` false) and, given a step, stops itself right after that step of its swap (or
// after its `stop_at_removal`-th removal); with a shift, its wall clock and that of the programs
// it starts is moved by that many seconds.
class SwapShim {
public:
    SwapShim(bool exchange, int stop_at_step = 0, int stop_at_removal = 0, long wall_shift_s = 0) {
        // Under AddressSanitizer the shim is loaded before its runtime: allowed for the watcher.
        const char* asan = std::getenv("ASAN_OPTIONS");
        had_asan_ = asan != nullptr;
        asan_ = asan ? asan : "";
        setenv("ASAN_OPTIONS", (asan_ + ":verify_asan_link_order=0").c_str(), 1);
        setenv("LD_PRELOAD", MVR_SWAP_SHIM, 1);
        if (!exchange) setenv("MVR_SHIM_NO_EXCHANGE", "1", 1);
        if (stop_at_step > 0) setenv("MVR_SHIM_STOP_AT_STEP", std::to_string(stop_at_step).c_str(), 1);
        if (stop_at_removal > 0) setenv("MVR_SHIM_STOP_AT_REMOVAL", std::to_string(stop_at_removal).c_str(), 1);
        if (wall_shift_s != 0) setenv("MVR_SHIM_WALL_SHIFT_S", std::to_string(wall_shift_s).c_str(), 1);
    }
    ~SwapShim() { end(); }
    SwapShim(const SwapShim&) = delete;
    SwapShim& operator=(const SwapShim&) = delete;
    // This process's own environment as it was; what it started keeps the shim.
    void end() {
        unsetenv("LD_PRELOAD");
        unsetenv("MVR_SHIM_NO_EXCHANGE");
        unsetenv("MVR_SHIM_STOP_AT_STEP");
        unsetenv("MVR_SHIM_STOP_AT_REMOVAL");
        unsetenv("MVR_SHIM_WALL_SHIFT_S");
        if (had_asan_)
            setenv("ASAN_OPTIONS", asan_.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }

private:
    bool had_asan_ = false;
    std::string asan_;
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(15)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The new-version helper started directly as the program's start after the swap, from the
// installed name, in `mode` (see testing/new_version_helper.cpp).
pid_t start_next_start(const fs::path& installed, const char* mode) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(MVR_NEW_VERSION_HELPER, MVR_NEW_VERSION_HELPER, installed.c_str(), mode, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

long read_pid(const fs::path& p) {
    std::ifstream in(p);
    long pid = 0;
    return in >> pid ? pid : 0;
}

class InstallTest : public ::testing::Test {
protected:
    test::TempDir base{"mvr-install"};
    test::TempDir guard{"mvr-install-guard"};
    // Made before TMPDIR points into the fixture, where it would count as a leftover.
    test::TempDir marks{"mvr-install-marks"};
    fs::path folder = base / "fetchwell";  // the installed name
    fs::path tmp = base / "tmp";
    fs::path outside = base / "outside";
    fs::path record = base / ".fetchwell.update-swap";
    InstallTarget target{folder, "mvr-fetchwell", {"--minimized", "a b", ""}};
    InstallHooks hooks;
    std::optional<InstallFailure> why;  // what the last install that failed said of it

    void SetUp() override {
        install_old_version(true);
        fs::create_directories(tmp);
        fs::create_directories(outside);
        setenv("TMPDIR", tmp.c_str(), 1);
        fs::permissions(guard.path(), fs::perms::owner_all);
        setenv("MVR_TEST_GUARD_DIR", guard.path().c_str(), 1);
        hooks.watcher = MVR_WATCH_HELPER;
        hooks.failed = [this](InstallFailure f) { why = f; };
        // A version that starts gets a bound that a loaded machine's start of the sanitized
        // helper keeps; the cases where the bound must pass set a short one.
        hooks.start_bound = std::chrono::seconds(60);
        hooks.probation = std::chrono::milliseconds(800);
    }
    void TearDown() override {
        unsetenv("TMPDIR");
        unsetenv("MVR_TEST_GUARD_DIR");
        // No program of a case outlives it.
        end_programs();
    }
    // The old version, as cmake --install lays it out (`linked`: the name a link to the version
    // folder that holds it), or as an earlier release did (the folder itself under the name).
    // What an earlier case left of the installation goes first.
    void install_old_version(bool linked) {
        if (fs::is_symlink(folder))
            fs::remove(folder);
        else
            fs::remove_all(folder);
        std::vector<fs::path> earlier;
        for (auto& e : fs::directory_iterator(base.path()))
            if (e.path().filename().string().rfind(".fetchwell.", 0) == 0) earlier.push_back(e.path());
        for (const auto& p : earlier) fs::remove_all(p);
        const fs::path real = linked ? base / ".fetchwell.v-first" : folder;
        fs::create_directories(real);
        write_bytes(real / "mvr-fetchwell", kOldProgram);
        fs::permissions(real / "mvr-fetchwell", fs::perms(0755));
        write_bytes(real / "old-only.txt", "old");
        write_bytes(real / build::kInstallMarkName, mark_text());
        if (linked) fs::create_directory_symlink(real.filename(), folder);
    }
    // The new versions first: one whose watcher is gone would finish its swap itself.
    void end_programs() {
        for (auto& e : fs::directory_iterator(base.path()))
            if (long pid = read_pid(e.path() / "up"); pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
        if (long pid = read_pid(base / "watcher.pid"); pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
        // The guard is free again (its holder has ended) for the next case's new version.
        wait_until([&] {
            posix::OwnedFd lock(::open((guard / "mvr-update-test-sim.lock").c_str(), O_RDWR | O_CLOEXEC));
            return !lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
        });
    }

    std::vector<Entry> good_entries() {
        return {{Entry::Dir, "./", "", 0755},
                {Entry::File, "./mvr-fetchwell", kNewProgram, 0755},
                {Entry::File, build::kInstallMarkName, mark_text()},
                {Entry::File, "share/data.txt", "new data"},
                {Entry::Symlink, "share/current", "data.txt"},
                {Entry::Hardlink, "share/data-copy.txt", "share/data.txt"}};
    }
    // A package of one program (and the mark).
    std::string package_of(const std::string& program) {
        return make_archive(
            {{Entry::File, "mvr-fetchwell", program, 0755}, {Entry::File, build::kInstallMarkName, mark_text()}});
    }
    // The swap is over: its watcher has given the new version up, or put it in place and let
    // go of its lock on it.
    // Waits on the event; the bound only ends a test that hangs.
    bool settled() {
        return wait_until(
            [&] {
                if (!fs::exists(record)) return true;
                posix::OwnedFd in_place(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                return phase() == SwapPhase::Swapped && in_place.valid() &&
                       ::flock(in_place.get(), LOCK_EX | LOCK_NB) == 0;
            },
            std::chrono::seconds(90));
    }
    std::optional<SwapPhase> phase() {
        auto r = decode_swap_record(read_text(record));
        return r ? std::optional<SwapPhase>(r->phase) : std::nullopt;
    }
    // The new version in place: its next start works (it lets the old copy go) and no copy
    // of either stays beside it.
    void expect_swapped_then_confirmed() {
        ASSERT_EQ(phase(), SwapPhase::Swapped);
        EXPECT_EQ(settle_swap(target).kind, SwapSettled::Kind::Proving);
        confirm_swap(target);
        expect_no_leftovers();
    }
    std::vector<std::string> names_beside() {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(base.path())) {
            auto n = e.path().filename().string();
            if (n != "watcher.pid") names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Only the installed name (with the version folder its link names) and the fixture's own
    // folders lie beside it afterwards.
    void expect_no_leftovers() {
        std::vector<std::string> expected{"fetchwell", "outside", "tmp"};
        if (fs::is_symlink(folder)) {
            const std::string version = fs::read_symlink(folder).string();
            EXPECT_EQ(version.rfind(".fetchwell.v-", 0), 0u) << version;
            expected.push_back(version);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_beside(), expected);
        EXPECT_TRUE(fs::is_empty(tmp)) << "the temporary package file stays";
    }
    void expect_old_version_whole() {
        EXPECT_EQ(read_text(folder / "mvr-fetchwell"), kOldProgram);
        EXPECT_EQ(read_text(folder / "old-only.txt"), "old");
        EXPECT_TRUE(fs::is_empty(outside));
        expect_no_leftovers();
    }
};

// Installed as cmake --install lays it out (the name a link to a version folder), or as an
// earlier release did (the folder itself under the name, which the swap moves to a version
// name of its own so that the link can take its place).
TEST_F(InstallTest, RunsTheNewVersionOnTrialThenSwapsItInWithTheSameArguments) {
    for (bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "the name is a link" : "the name is an earlier release's folder");
        install_old_version(linked);
        auto package = make_archive(good_entries());
        std::vector<bool> calls;
        std::size_t named_files = 0;
        hooks.before_start = [&](bool starting) {
            calls.push_back(starting);
            named_files = static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp), {}));
        };
        auto r = install_bytes(bytes_of(package), target, hooks);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(calls, std::vector<bool>{true});
        EXPECT_EQ(named_files, 0u) << "the package waits under a name that could be taken over";
        // On trial the new version runs beside the installed folder, which is the old one still.
        EXPECT_TRUE(fs::exists(folder / "old-only.txt"));
        EXPECT_TRUE(fs::exists(record));

        ASSERT_TRUE(settled());
        ASSERT_TRUE(fs::is_symlink(folder));
        EXPECT_EQ(read_text(folder / "started.txt"), "--minimized\na b\n\n");
        EXPECT_FALSE(fs::exists(folder / "old-only.txt"));
        EXPECT_EQ(read_text(folder / "share/current"), "new data");
        EXPECT_EQ(read_text(folder / "share/data-copy.txt"), "new data");
        EXPECT_EQ(fs::status(folder / "mvr-fetchwell").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
        auto rec = decode_swap_record(read_text(record));
        ASSERT_TRUE(rec);
        EXPECT_EQ(read_text(base / rec->previous / "old-only.txt"), "old") << "the old copy waits beside it";
        expect_swapped_then_confirmed();
        end_programs();
    }
}

// The folder replaced is one that proves to be the program's own by its mark; any other is
// refused before anything is written, with the reason, and the user is told.
// An installed copy is told by its folder's mark, the one an install replaces: a program in a
// build tree, beside another program's mark or a link named as the mark is none.
TEST_F(InstallTest, AnInstalledCopyIsToldByItsFoldersMark) {
    fs::create_directories(base / "installed/bin");
    write_bytes(base / "installed" / build::kInstallMarkName, mark_text());
    fs::create_directories(base / "flat");
    write_bytes(base / "flat" / build::kInstallMarkName, mark_text());
    fs::create_directories(base / "tree/src/shell");
    fs::create_directories(base / "other/bin");
    write_bytes(base / "other" / build::kInstallMarkName, "Some other program\n");
    fs::create_directories(base / "linked/bin");
    fs::create_symlink(base / "installed" / build::kInstallMarkName, base / "linked" / build::kInstallMarkName);
    EXPECT_TRUE(is_installed_program(base / "installed/bin/mvr-fetchwell"));
    EXPECT_TRUE(is_installed_program(base / "flat/mvr-fetchwell"));
    EXPECT_FALSE(is_installed_program(base / "tree/src/shell/mvr-fetchwell"));
    EXPECT_FALSE(is_installed_program(base / "other/bin/mvr-fetchwell"));
    EXPECT_FALSE(is_installed_program(base / "linked/bin/mvr-fetchwell"));
    EXPECT_FALSE(is_installed_program("relative/bin/mvr-fetchwell"));
}

TEST_F(InstallTest, ReplacesOnlyAFolderMarkedAsTheProgramsOwn) {
    auto home = base / "home";
    fs::create_directories(home / ".local/bin");
    fs::create_directories(home / ".local/share/keyrings");
    write_bytes(home / ".local/share/keyrings/login.keyring", "keys");
    fs::create_directories(home / "Downloads");
    write_bytes(home / "Downloads/invoice.pdf", "pdf");
    fs::create_directories(home / "linked");
    write_bytes(home / "real-mark", mark_text());
    fs::create_symlink(home / "real-mark", home / "linked" / build::kInstallMarkName);
    fs::create_directories(home / "other");
    write_bytes(home / "other" / build::kInstallMarkName, "Some other program\n");
    struct Case {
        const char* what;
        fs::path exe;
    } cases[] = {
        {"a lone program in ~/.local/bin", home / ".local/bin/mvr-fetchwell"},
        {"a folder beside other files", home / "Downloads/mvr-fetchwell"},
        {"a mark that is a link", home / "linked/mvr-fetchwell"},
        {"another program's mark", home / "other/mvr-fetchwell"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(c.exe, kOldProgram);
        fs::permissions(c.exe, fs::perms(0755));
        auto t = install_target_of(c.exe, {});
        ASSERT_TRUE(t) << t.error().text();
        int refused = 0;
        hooks.refused = [&] { ++refused; };
        auto r = install_bytes(bytes_of(make_archive(good_entries())), *t, hooks);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find("installa la nuova versione come è stata installata questa"), std::string::npos)
            << r.error().text();
        EXPECT_EQ(refused, 1);
        EXPECT_EQ(why, InstallFailure::NotOwnFolder);
        std::vector<std::string> beside;
        for (auto& e : fs::directory_iterator(t->folder.parent_path()))
            if (e.path().filename().string().find(".v-") != std::string::npos ||
                e.path().filename().string().find(".update-") != std::string::npos)
                beside.push_back(e.path().filename());
        EXPECT_TRUE(beside.empty()) << beside.front();
    }
    EXPECT_EQ(read_text(home / ".local/share/keyrings/login.keyring"), "keys");
    EXPECT_EQ(read_text(home / "Downloads/invoice.pdf"), "pdf");
    EXPECT_EQ(read_text(home / ".local/bin/mvr-fetchwell"), kOldProgram);

    // Its own installed folder, found the same way, is replaced.
    auto own = install_target_of(folder / "mvr-fetchwell", {});
    ASSERT_TRUE(own);
    EXPECT_EQ(own->folder, folder);
    ASSERT_TRUE(install_bytes(bytes_of(make_archive(good_entries())), *own, hooks));
    ASSERT_TRUE(settled());
    EXPECT_EQ(read_text(folder / "share/data.txt"), "new data");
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
        auto r = install_bytes(bytes_of(make_archive(entries)), target, hooks);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), AppError::Kind::Io) << c.what;
        EXPECT_EQ(why, InstallFailure::NotVerified) << c.what;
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
        {"no mark of the program's folder", make_archive({{Entry::File, "mvr-fetchwell", kNewProgram, 0755}}),
         build::kInstallMarkName},
        {"empty archive", make_archive({}), "installazione"},
    };
    for (const auto& c : cases) {
        auto r = install_bytes(bytes_of(c.package), target, hooks);
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().text().find(c.text), std::string::npos) << c.what << ": " << r.error().text();
        EXPECT_EQ(why, InstallFailure::NotVerified) << c.what;
        SCOPED_TRACE(c.what);
        expect_old_version_whole();
    }
}

TEST_F(InstallTest, PutsTheOldVersionBackWhenTheNewOneCannotStart) {
    std::vector<bool> calls;
    hooks.before_start = [&](bool s) { calls.push_back(s); };
    auto r = install_bytes(bytes_of(package_of("#!/nonexistent/interpreter\n")), target, hooks);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("avvio"), std::string::npos) << r.error().text();
    EXPECT_EQ(why, InstallFailure::NotStarted);
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
    expect_old_version_whole();
}

// The disk fills up while the package is unpacked (a real file system of 256 KiB, in a child
// with a mount namespace of its own): the old version stays whole, nothing is left beside it,
// and the failure says that the disk is full.
TEST_F(InstallTest, AFullDiskDuringTheUnpackIsToldAsSuch) {
    MVR_REQUIRE_ROOT("a small file system of the test's own");
    const fs::path small = base / "small";
    fs::create_directories(small);
    const std::string package = make_archive({{Entry::File, "mvr-fetchwell", kNewProgram, 0755},
                                              {Entry::File, build::kInstallMarkName, mark_text()},
                                              {Entry::File, "share/big.bin", std::string(2u << 20, 'x')}});
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0)
            ::_exit(100);
        const fs::path installed = small / "fetchwell";
        fs::create_directories(small / ".fetchwell.v-first");
        write_bytes(small / ".fetchwell.v-first/mvr-fetchwell", kOldProgram);
        fs::permissions(small / ".fetchwell.v-first/mvr-fetchwell", fs::perms(0755));
        write_bytes(small / ".fetchwell.v-first" / build::kInstallMarkName, mark_text());
        fs::create_directory_symlink(".fetchwell.v-first", installed);
        std::optional<InstallFailure> failed;
        InstallHooks h = hooks;
        h.failed = [&](InstallFailure f) { failed = f; };
        auto r = install_bytes(bytes_of(package), InstallTarget{installed, "mvr-fetchwell", {}}, h);
        const auto beside = std::distance(fs::directory_iterator(small), fs::directory_iterator());
        const bool whole = read_text(installed / "mvr-fetchwell") == kOldProgram && beside == 2;
        ::_exit(r ? 101 : !whole ? 102 : failed == InstallFailure::NoSpace ? 0 : 103);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "100: no file system, 101: installed, 102: the old version not whole, "
                                         "103: not told as a full disk";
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
    auto r = install_archive_package_fd(file->fd(), target, hooks);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(settled());
    EXPECT_FALSE(fs::exists(folder / "planted.txt"));
    EXPECT_EQ(read_text(folder / "share/data.txt"), "new data");
}

// The new program must show that it runs (it takes the single-instance guard, seen here as
// the file it writes with its process id) before the old version goes.
// The new program must show that it runs (it takes the single-instance guard) before the
// agent that installs ends; until then, and through its probation, the old version stays.
TEST_F(InstallTest, KeepsTheOldVersionUntilTheNewOneShowsThatItRuns) {
    struct Case {
        const char* what;
        std::string program;
        std::string failure;  // empty: installed
        std::chrono::milliseconds start_bound = std::chrono::seconds(60);
    } cases[] = {
        {"a program that exits at once (a missing library)", "#!/bin/sh\nexit 127\n",
         "la nuova versione si è chiusa subito con codice 127"},
        {"a program file that is not executable code",
         std::string("\x7f"
                     "ELF garbage\n",
                     12),
         "avvio della nuova versione"},
        {"a program that runs but never takes the guard",
         "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 60\n",
         "la nuova versione non si è avviata entro 2 s", std::chrono::seconds(2)},
        {"a program that takes the guard", kNewProgram, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hooks.start_bound = c.start_bound;
        std::vector<bool> calls;
        hooks.before_start = [&](bool s) { calls.push_back(s); };
        const auto t0 = std::chrono::steady_clock::now();
        auto r = install_bytes(bytes_of(package_of(c.program)), target, hooks);
        const auto took = std::chrono::steady_clock::now() - t0;
        if (c.failure.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(calls, std::vector<bool>{true});
            ASSERT_TRUE(settled());
            EXPECT_FALSE(fs::exists(folder / "old-only.txt"));
            expect_swapped_then_confirmed();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find(c.failure), std::string::npos) << r.error().text();
        EXPECT_EQ(calls, (std::vector<bool>{true, false}));
        EXPECT_LT(took, std::chrono::seconds(8));
        EXPECT_FALSE(fs::exists(record));
        EXPECT_FALSE(fs::exists(folder / "restarted.txt")) << "the agent that installs is still there";
        expect_old_version_whole();
    }
}

// The agent that installs an update is ended while the new version has not yet taken the
// guard (SIGTERM, SIGKILL; the install runs in a child process that plays the agent). The
// watcher goes on: a new version that never starts is given up and the old one, which the
// installed folder held throughout, is started again and told why; one that starts is kept.
TEST_F(InstallTest, TheOldAgentEndedDuringTheWaitStillLeavesAWorkingVersion) {
    // The late new version goes on once the agent is gone, which the test marks here.
    const fs::path agent_gone = marks / "agent-gone";
    struct Case {
        const char* what;
        int signal;
        std::string program;
        std::chrono::milliseconds start_bound;
        bool kept;
    } cases[] = {
        {"SIGTERM, a new version that never starts", SIGTERM, "#!/bin/sh\nexec sleep 60\n", kNoStartBound, false},
        {"SIGKILL, a new version that never starts", SIGKILL, "#!/bin/sh\nexec sleep 60\n", kNoStartBound, false},
        {"SIGKILL, a new version that starts after the agent is gone", SIGKILL,
         new_program("works", "until [ -e '" + agent_gone.string() + "' ]; do sleep 0.05; done\n"),
         InstallHooks{}.start_bound, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hooks.start_bound = c.start_bound;
        // An earlier case's mark would let the late version start before the agent is ended.
        fs::remove(agent_gone);
        auto package = package_of(c.program);
        pid_t agent = ::fork();
        ASSERT_GE(agent, 0);
        if (agent == 0) {
            auto r = install_bytes(bytes_of(package), target, hooks);
            ::_exit(r ? 0 : 1);
        }
        ASSERT_TRUE(wait_until([&] { return fs::exists(record); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(agent, c.signal);
        int status = 0;
        ::waitpid(agent, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the agent ended before the signal";
        write_bytes(agent_gone, "");
        if (c.kept) {
            ASSERT_TRUE(settled());
            EXPECT_FALSE(fs::exists(folder / "old-only.txt"));
            EXPECT_EQ(read_text(folder / "mvr-fetchwell"), c.program);
            expect_swapped_then_confirmed();
            end_programs();
            continue;
        }
        // The old program runs again (here it writes its arguments), and its start finds the
        // reason in the record.
        ASSERT_TRUE(wait_until([&] { return fs::exists(folder / "restarted.txt"); }));
        EXPECT_EQ(read_text(folder / "restarted.txt"), "--minimized\na b\n\n");
        auto s = settle_swap(target);
        EXPECT_EQ(s.kind, SwapSettled::Kind::RolledBack);
        EXPECT_NE(s.reason.find("nuova versione"), std::string::npos) << s.reason;
        fs::remove(folder / "restarted.txt");
        expect_old_version_whole();
    }
}

// A power cut: every process of the update ends at once (the agent, the watcher and the new
// version). The installed folder still holds the old version, and the next start undoes the
// trial that the record names.
TEST_F(InstallTest, EveryProcessKilledDuringTheTrialLeavesTheOldVersionToTheNextStart) {
    auto package = package_of("#!/bin/sh\necho $$ > \"$(dirname \"$0\")/up\"\nexec sleep 60\n");
    hooks.probation = std::chrono::seconds(30);
    pid_t agent = ::fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
        auto r = install_bytes(bytes_of(package), target, hooks);
        ::pause();  // the agent stays until it is killed
        ::_exit(r ? 0 : 1);
    }
    std::string staging;
    const bool on_trial = wait_until([&] {
        for (auto& e : fs::directory_iterator(base.path()))
            if (e.path().filename().string().rfind(".fetchwell.v-", 0) == 0 && e.is_directory() &&
                read_pid(e.path() / "up") > 0)
                staging = e.path();
        return !staging.empty();
    });
    ::kill(agent, SIGKILL);
    ASSERT_TRUE(on_trial);
    ::kill(static_cast<pid_t>(read_pid(base / "watcher.pid")), SIGKILL);
    ::kill(static_cast<pid_t>(read_pid(fs::path(staging) / "up")), SIGKILL);
    ::waitpid(agent, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(fs::exists(record));
    // The start's clean-up of leftovers keeps the copy that the record names.
    remove_install_leftovers(target);
    EXPECT_TRUE(fs::exists(staging));

    EXPECT_EQ(read_text(folder / "mvr-fetchwell"), kOldProgram);
    auto s = settle_swap(target);
    EXPECT_EQ(s.kind, SwapSettled::Kind::RolledBack);
    expect_old_version_whole();
}

// The new program takes the guard and aborts a moment later, within its probation: the old
// version stays, is started again, and its start says why.
TEST_F(InstallTest, ANewVersionThatAbortsWithinItsProbationIsRolledBack) {
    hooks.probation = std::chrono::seconds(5);
    auto r =
        install_bytes(bytes_of(package_of("#!/bin/sh\necho $$ > \"$(dirname \"$0\")/up\"\nsleep 1.5\nkill -ABRT $$\n")),
                      target, hooks);
    ASSERT_TRUE(r) << r.error().text();
    // While it runs, the copy it runs from is the watcher's: a start neither settles it nor
    // clears it away.
    EXPECT_EQ(settle_swap(target).kind, SwapSettled::Kind::Busy);
    remove_install_leftovers(target);
    ASSERT_TRUE(wait_until([&] { return fs::exists(folder / "restarted.txt"); }));
    EXPECT_EQ(read_text(folder / "restarted.txt"), "--minimized\na b\n\n");
    auto s = settle_swap(target);
    EXPECT_EQ(s.kind, SwapSettled::Kind::RolledBack);
    EXPECT_NE(s.reason.find("per il segnale 6"), std::string::npos) << s.reason;
    fs::remove(folder / "restarted.txt");
    expect_old_version_whole();
}

// Living through the probation, or ending with 0 within it, proves nothing: a new version
// that takes the guard and then stops answering (every thread stopped by SIGSTOP), or one
// that ends with 0 at once (a session bus gone with the old agent), is ended and given up,
// and the old one comes back as after a crash.
TEST_F(InstallTest, ANewVersionThatDoesNotAnswerThatItWorksIsEndedAndTheOldOneComesBack) {
    struct Case {
        const char* mode;
        const char* reason;
    } cases[] = {
        {"hangs", "non ha risposto che funziona entro la prova"},
        {"quits", "con codice 0 prima di rispondere che funziona"},
    };
    hooks.probation = std::chrono::seconds(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        auto r = install_bytes(bytes_of(package_of(new_program(c.mode))), target, hooks);
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_TRUE(wait_until([&] { return fs::exists(folder / "restarted.txt"); }));
        EXPECT_EQ(read_text(folder / "restarted.txt"), "--minimized\na b\n\n");
        auto s = settle_swap(target);
        EXPECT_EQ(s.kind, SwapSettled::Kind::RolledBack);
        EXPECT_NE(s.reason.find(c.reason), std::string::npos) << s.reason;
        fs::remove(folder / "restarted.txt");
        expect_old_version_whole();
        end_programs();
    }
}

// Swapped in, the new version keeps the old copy beside it until its next start has worked
// too: a version that breaks only at a later start is still undone.
TEST_F(InstallTest, TheOldCopyStaysUntilTheNewVersionsNextStartHasWorked) {
    for (bool next_start_works : {true, false}) {
        SCOPED_TRACE(next_start_works ? "the next start works" : "the next start never works");
        ASSERT_TRUE(install_bytes(bytes_of(package_of(kNewProgram)), target, hooks));
        ASSERT_TRUE(settled());
        ASSERT_EQ(phase(), SwapPhase::Swapped);
        EXPECT_EQ(read_text(folder / "mvr-fetchwell"), kNewProgram);
        const auto swapped = names_beside();
        EXPECT_EQ(swapped.size(), 6u) << "the old copy and the record stay beside the link and the new version";
        remove_install_leftovers(target);  // a start's clean-up keeps them
        EXPECT_EQ(names_beside(), swapped);
        end_programs();
        EXPECT_EQ(settle_swap(target).kind, SwapSettled::Kind::Proving);
        if (next_start_works) {
            confirm_swap(target);
            EXPECT_EQ(read_text(folder / "mvr-fetchwell"), kNewProgram);
            expect_no_leftovers();
            // The next case updates the old version again.
            install_old_version(true);
            continue;
        }
        // That start hung or crashed; the one after it puts the old version back, starts it,
        // and the old one's start says why.
        auto back = settle_swap(target);
        EXPECT_EQ(back.kind, SwapSettled::Kind::RolledBack);
        EXPECT_TRUE(back.restart);
        EXPECT_EQ(read_text(folder / "mvr-fetchwell"), kOldProgram);
        auto told = settle_swap(target);
        EXPECT_EQ(told.kind, SwapSettled::Kind::RolledBack);
        EXPECT_NE(told.reason.find("al suo avvio dopo l'aggiornamento"), std::string::npos) << told.reason;
        fs::remove(folder / "started.txt");
        expect_old_version_whole();
    }
}

// A power cut while the start after the swap lets the old copy go: that start stops itself right
// after each removal in turn (SIGSTOP from the preloaded shim) and is killed there (SIGKILL).
// The record said first that the new version had proved itself, so the start after it finishes
// the removal and never goes back to the half-removed copy.
TEST_F(InstallTest, APowerCutWhileTheOldCopyGoesKeepsTheNewVersion) {
    for (bool linked : {true, false}) {
        for (int removal = 1;; ++removal) {
            SCOPED_TRACE(std::string(linked ? "a link" : "an earlier release's folder") + ", killed after removal " +
                         std::to_string(removal));
            ASSERT_LT(removal, 12) << "the removal does not end";
            install_old_version(linked);
            ASSERT_TRUE(install_bytes(bytes_of(package_of(kNewProgram)), target, hooks));
            ASSERT_TRUE(settled());
            end_programs();
            SwapShim shim(true, 0, removal);
            const pid_t start = start_next_start(folder, "confirms");
            shim.end();
            ASSERT_GT(start, 0);
            ASSERT_TRUE(wait_until([&] { return process_state(start) == 'T' || ended(start); }));
            int status = 0;
            if (ended(start)) {
                ASSERT_EQ(::waitpid(start, &status, 0), start);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                EXPECT_EQ(which_program(folder / "mvr-fetchwell"), "new");
                expect_no_leftovers();
                break;
            }
            // Whatever of the old copy is gone, the record says that the new version has proved itself.
            EXPECT_TRUE(!fs::exists(record) || phase() == SwapPhase::Confirmed);
            ::kill(start, SIGKILL);
            ::waitpid(start, &status, 0);
            const SwapSettled after = settle_swap(target);
            EXPECT_EQ(after.kind, SwapSettled::Kind::Nothing);
            EXPECT_EQ(which_program(folder / "mvr-fetchwell"), "new");
            expect_no_leftovers();
        }
    }
}

// A start after one that never worked goes back only to an old copy that is whole: with its
// program or its mark gone (what a removal cut short by an earlier version left), the new
// version stays and what is left of the old copy goes.
TEST_F(InstallTest, AStartGoesBackOnlyToAWholeOldCopy) {
    for (const char* gone : {"mvr-fetchwell", build::kInstallMarkName}) {
        SCOPED_TRACE(std::string("without ") + gone);
        install_old_version(true);
        ASSERT_TRUE(install_bytes(bytes_of(package_of(kNewProgram)), target, hooks));
        ASSERT_TRUE(settled());
        end_programs();
        EXPECT_EQ(settle_swap(target).kind, SwapSettled::Kind::Proving);
        auto rec = decode_swap_record(read_text(record));
        ASSERT_TRUE(rec);
        fs::remove(base / rec->previous / gone);
        EXPECT_EQ(settle_swap(target).kind, SwapSettled::Kind::Nothing);
        EXPECT_EQ(which_program(folder / "mvr-fetchwell"), "new");
        expect_no_leftovers();
    }
}

// The start after the swap works (its page came) and then crashes soon after: the old copy is
// kept through that start's probation, so the start after it still puts the old version back.
// One that lives through the probation lets the old copy go at its end; one that ends normally
// before it (the user quits), at once.
TEST_F(InstallTest, ANewVersionThatCrashesSoonAfterItsNextStartWorksIsUndone) {
    hooks.probation = std::chrono::milliseconds(3000);
    for (const char* mode : {"next-start-crashes", "next-start-quits", "next-start-lives"}) {
        SCOPED_TRACE(mode);
        install_old_version(true);
        ASSERT_TRUE(install_bytes(bytes_of(package_of(kNewProgram)), target, hooks));
        ASSERT_TRUE(settled());
        end_programs();
        const auto began = std::chrono::steady_clock::now();
        const pid_t start = start_next_start(folder, mode);
        ASSERT_GT(start, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(start, &status, 0), start);
        const auto lived = std::chrono::steady_clock::now() - began;
        if (std::string_view(mode) != "next-start-crashes") {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            if (std::string_view(mode) == "next-start-lives") {
                EXPECT_GE(lived, hooks.probation);
            }
            EXPECT_EQ(which_program(folder / "mvr-fetchwell"), "new");
            expect_no_leftovers();
            continue;
        }
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        const SwapSettled back = settle_swap(target);
        EXPECT_EQ(back.kind, SwapSettled::Kind::RolledBack);
        EXPECT_TRUE(back.restart);
        EXPECT_EQ(which_program(folder / "mvr-fetchwell"), "old");
        EXPECT_EQ(settle_swap(target).kind, SwapSettled::Kind::RolledBack) << "the old version's start tells why";
        expect_old_version_whole();
    }
}

// A power cut before each call of the install's own steps on the file system, up to its
// record (from there the watcher owns the swap), and an I/O error in each of those calls: the
// install answers that it failed and why, or goes round the call and installs; the old
// version stays whole at the installed name, and the next start and the next install's
// clean-up leave nothing of the new one.
TEST_F(InstallTest, ACrashOrAFailedCallBeforeTheRecordLeavesTheOldVersionWhole) {
    for (bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "the name is a link" : "the name is an earlier release's folder");
        install_old_version(linked);
        FaultySwapFs clean;
        hooks.fs = &clean;
        ASSERT_TRUE(install_bytes(bytes_of(package_of(kNewProgram)), target, hooks));
        hooks.fs = nullptr;
        ASSERT_TRUE(settled());
        end_programs();
        const auto& calls = clean.trace();
        const std::size_t record_at = std::find(calls.begin(), calls.end(), SwapCall::ReplaceFile) - calls.begin();
        ASSERT_LT(record_at, calls.size());
        for (bool crash : {true, false}) {
            for (std::size_t k = 0; k <= record_at; ++k) {
                SCOPED_TRACE(std::string(crash ? "ended before call " : "EIO in call ") + std::to_string(k) + " (" +
                             testing::name_of(calls[k]) + ")");
                install_old_version(linked);
                FaultySwapFs io;
                if (crash)
                    io.end_after(k);
                else
                    io.fail_after(k, EIO);
                hooks.fs = &io;
                why.reset();
                auto r = install_bytes(bytes_of(package_of(kNewProgram)), target, hooks);
                hooks.fs = nullptr;
                if (r) {
                    EXPECT_FALSE(crash);
                    ASSERT_TRUE(settled());
                    end_programs();
                    expect_swapped_then_confirmed();
                    continue;
                }
                EXPECT_TRUE(why.has_value()) << "the failure is not told";
                EXPECT_EQ(read_text(folder / "mvr-fetchwell"), kOldProgram);
                (void)settle_swap(target);
                remove_install_leftovers(target);
                expect_old_version_whole();
            }
        }
    }
}

// The unpack writes each kind of entry through the install's file system: a power cut before
// each of its calls, and each call failing in turn with each errno. The install fails and says
// why (a full disk as such, the disk's or the system's fault never as the package's), or goes round the call (a
// folder's mode) and installs; no record is written and the old agent is never told to let go of its guard; the old
// version stays whole at the installed name, and the half-written folder is gone, at once after an error, at the next
// start after a cut, never taken for a version.
TEST_F(InstallTest, ACrashOrAFailedCallInTheUnpackLeavesTheOldVersionWholeAndRunning) {
    auto entries = good_entries();
    entries.insert(entries.begin() + 3, {Entry::Dir, "share", "", 0750});
    entries.push_back({Entry::File, "lib/a/b.txt", "b"});
    const auto package = bytes_of(make_archive(entries));
    FaultySwapFs clean;
    hooks.fs = &clean;
    ASSERT_TRUE(install_bytes(package, target, hooks));
    hooks.fs = nullptr;
    ASSERT_TRUE(settled());
    end_programs();
    // The unpack's calls: after the new folder is made, up to the last check of where a link leads.
    const std::vector<SwapCall> calls = clean.trace();
    const auto first = std::find(calls.begin(), calls.end(), SwapCall::MakeTempFolder) - calls.begin() + 1;
    const auto last = calls.rend() - std::find(calls.rbegin(), calls.rend(), SwapCall::RealPathWeakly) - 1;
    ASSERT_LT(first, last);
    for (SwapCall kind : {SwapCall::Duplicate, SwapCall::MakeFolder, SwapCall::CreateFile, SwapCall::WriteAll,
                          SwapCall::ChangeMode, SwapCall::MakeHardLink, SwapCall::MakeLink, SwapCall::RealPath})
        EXPECT_NE(std::find(calls.begin() + first, calls.begin() + last, kind), calls.begin() + last)
            << testing::name_of(kind) << " is not among the unpack's calls";

    struct Fault {
        int err;  // 0: the program ends before the call
        InstallFailure why;
    };
    const Fault faults[] = {
        {0, InstallFailure::Other},           {ENOSPC, InstallFailure::NoSpace},
        {EDQUOT, InstallFailure::NoSpace},    {EIO, InstallFailure::Other},
        {EROFS, InstallFailure::Other},       {EACCES, InstallFailure::Other},
        {EPERM, InstallFailure::Other},       {ENOMEM, InstallFailure::Other},
        {ELOOP, InstallFailure::NotVerified}, {EEXIST, InstallFailure::NotVerified},
    };
    std::vector<bool> starts;
    hooks.before_start = [&](bool s) { starts.push_back(s); };
    for (const Fault& f : faults) {
        for (auto k = first; k <= last; ++k) {
            SCOPED_TRACE(std::string(f.err ? "errno " + std::to_string(f.err) + " in" : "ended before") + " call " +
                         std::to_string(k) + " (" + testing::name_of(calls[k]) + ")");
            install_old_version(true);
            FaultySwapFs io;
            if (f.err)
                io.fail_after(k, f.err);
            else
                io.end_after(k);
            hooks.fs = &io;
            why.reset();
            starts.clear();
            auto r = install_bytes(package, target, hooks);
            hooks.fs = nullptr;
            if (r) {
                EXPECT_NE(f.err, 0);
                EXPECT_EQ(calls[k], SwapCall::ChangeMode) << "a failed call went unnoticed";
                ASSERT_TRUE(settled());
                end_programs();
                expect_swapped_then_confirmed();
                continue;
            }
            if (f.err) {
                EXPECT_EQ(why, f.why);
            }
            EXPECT_EQ(starts, std::vector<bool>{});
            EXPECT_FALSE(fs::exists(record));
            EXPECT_EQ(read_text(folder / "mvr-fetchwell"), kOldProgram);
            if (!f.err) {
                // The next start.
                EXPECT_EQ(settle_swap(target).kind, SwapSettled::Kind::Nothing);
                remove_install_leftovers(target);
            }
            expect_old_version_whole();
        }
    }
}

// A power cut at any moment of the swap: the watcher stops itself right after each of its steps
// in turn (SIGSTOP from the preloaded shim, on a file system with or without the atomic
// exchange), and there every process of the update is killed (SIGKILL). At that moment and
// after it the installed name runs a whole version, the old one or the new one, and the next
// start finishes the swap.
TEST_F(InstallTest, AKillAtAnyStepOfTheSwapLeavesAWorkingProgramAndTheNextStartFinishesIt) {
    struct Case {
        const char* what;
        bool linked;
        bool exchange;
    } cases[] = {
        {"a link, without the exchange", true, false},
        {"an earlier release's folder, with the exchange", false, true},
    };
    for (const auto& c : cases) {
        for (int step = 1;; ++step) {
            SCOPED_TRACE(std::string(c.what) + ", killed after step " + std::to_string(step));
            ASSERT_LT(step, 10) << "the swap does not end";
            install_old_version(c.linked);
            SwapShim shim(c.exchange, step);
            ASSERT_TRUE(install_bytes(bytes_of(package_of(kNewProgram)), target, hooks));
            shim.end();
            const long watcher = read_pid(base / "watcher.pid");
            ASSERT_GT(watcher, 0);
            ASSERT_TRUE(
                wait_until([&] { return process_state(watcher) == 'T' || ended(watcher); }, std::chrono::seconds(30)));
            if (ended(watcher)) {
                // The swap took fewer steps: it is over, whole.
                ASSERT_GT(step, 1);
                ASSERT_TRUE(settled());
                expect_swapped_then_confirmed();
                end_programs();
                break;
            }
            EXPECT_EQ(phase(), SwapPhase::Proven);
            const std::string at_stop = which_program(folder / "mvr-fetchwell");
            EXPECT_TRUE(at_stop == "old" || at_stop == "new") << "nothing runs at the installed name: " << at_stop;
            // The new version first: once its watcher is gone it would finish the swap itself.
            end_programs();
            ASSERT_TRUE(wait_until([&] { return ended(watcher); }));
            const std::string after = which_program(folder / "mvr-fetchwell");
            EXPECT_EQ(after, at_stop);

            // The next start: the old version's puts the new one in place and starts it, whose
            // own start then has to work.
            SwapSettled s = settle_swap(target);
            if (s.kind == SwapSettled::Kind::Completed) {
                EXPECT_TRUE(s.restart);
                EXPECT_EQ(after, "old");
                s = settle_swap(target);
            }
            EXPECT_EQ(s.kind, SwapSettled::Kind::Proving);
            EXPECT_EQ(which_program(folder / "mvr-fetchwell"), "new");
            confirm_swap(target);
            EXPECT_TRUE(fs::is_symlink(folder));
            expect_no_leftovers();
        }
    }
}

// Where the exchange is missing an earlier release's folder cannot become a link in one step:
// between its move to a version name and the link's rename over the empty name there is
// nothing at the name. That one moment is left; a new version that still runs when its
// watcher is killed there (or at any other step) finishes the swap itself.
TEST_F(InstallTest, WithoutTheExchangeTheNewVersionFinishesASwapItsWatcherLeft) {
    int empty_steps = 0;
    for (int step = 1;; ++step) {
        SCOPED_TRACE("the watcher killed after step " + std::to_string(step));
        ASSERT_LT(step, 10) << "the swap does not end";
        install_old_version(false);
        SwapShim shim(false, step);
        ASSERT_TRUE(install_bytes(bytes_of(package_of(new_program("stays"))), target, hooks));
        shim.end();
        const long watcher = read_pid(base / "watcher.pid");
        ASSERT_TRUE(
            wait_until([&] { return process_state(watcher) == 'T' || ended(watcher); }, std::chrono::seconds(30)));
        if (ended(watcher)) {
            ASSERT_TRUE(settled());
            end_programs();
            expect_swapped_then_confirmed();
            break;
        }
        const std::string at_stop = which_program(folder / "mvr-fetchwell");
        if (at_stop.empty()) ++empty_steps;
        ::kill(static_cast<pid_t>(watcher), SIGKILL);
        ASSERT_TRUE(wait_until([&] { return ended(watcher); }));
        ASSERT_TRUE(wait_until([&] { return phase() == SwapPhase::Swapped; }));
        EXPECT_EQ(which_program(folder / "mvr-fetchwell"), "new");
        end_programs();
        EXPECT_EQ(settle_swap(target).kind, SwapSettled::Kind::Proving);
        confirm_swap(target);
        EXPECT_TRUE(fs::is_symlink(folder));
        expect_no_leftovers();
    }
    EXPECT_EQ(empty_steps, 1);
}

// Only the watcher is killed during the trial: the new version, which works, finishes its own
// trial after the probation, and the next start does not undo it.
// The probation is measured on the boot-time clock: the new version's wall clock moved an hour
// back or a day forward neither keeps it on trial nor ends the probation early.
TEST_F(InstallTest, ANewVersionThatWorksFinishesItsTrialWhenItsWatcherIsKilled) {
    hooks.probation = std::chrono::milliseconds(1500);
    for (long shift : {0L, -3600L, 86400L}) {
        SCOPED_TRACE("the wall clock moved by " + std::to_string(shift) + " s");
        install_old_version(true);
        SwapShim shim(true, 0, 0, shift);
        ASSERT_TRUE(install_bytes(bytes_of(package_of(new_program("stays"))), target, hooks));
        shim.end();
        long watcher = read_pid(base / "watcher.pid");
        ASSERT_GT(watcher, 0);
        ASSERT_EQ(::kill(static_cast<pid_t>(watcher), SIGKILL), 0);
        ASSERT_TRUE(wait_until([&] { return phase() == SwapPhase::Swapped; }, std::chrono::seconds(30)));
        const std::int64_t seen = boot_clock_ms();
        auto rec = decode_swap_record(read_text(record));
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->boot_id, boot_id());
        EXPECT_GE(seen - rec->since_boot_ms, rec->probation_ms) << "the probation ended early";
        EXPECT_EQ(read_text(folder / "mvr-fetchwell"), new_program("stays"));
        end_programs();
        expect_swapped_then_confirmed();
    }
}

// The program is uninstalled (its uninstall.sh) while a new version is on trial: the trial
// ends, the new version with it, and its copy never fills the place the program had. The
// program's folder as cmake --install lays it out (behind a link) or an earlier release did.
TEST_F(InstallTest, AnUninstallDuringTheTrialIsNotUndone) {
    for (bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "the name is a link" : "the name is an earlier release's folder");
        const fs::path app = base / "app";
        const fs::path real = linked ? base / ".app.v-first" : app;
        std::vector<fs::path> earlier;
        for (auto& e : fs::directory_iterator(base.path()))
            if (e.path().filename() == "app" || e.path().filename().string().rfind(".app.", 0) == 0)
                earlier.push_back(e.path());
        for (const auto& p : earlier) fs::remove_all(p);
        fs::create_directories(real / "bin");
        if (linked) fs::create_directory_symlink(real.filename(), app);
        write_bytes(real / "bin/mvr-fetchwell", kOldProgram);
        fs::permissions(real / "bin/mvr-fetchwell", fs::perms(0755));
        write_bytes(real / "old-only.txt", "old");
        write_bytes(real / build::kInstallMarkName, mark_text());
        fs::copy_file(fs::path(MVR_BINARY_DIR) / "install" / "uninstall.sh", real / "uninstall.sh");
        fs::permissions(real / "uninstall.sh", fs::perms(0755));
        const InstallTarget at{app, "bin/mvr-fetchwell", {}};
        hooks.probation = std::chrono::seconds(3);
        auto package = make_archive({{Entry::File, "bin/mvr-fetchwell", new_program("stays"), 0755},
                                     {Entry::File, "uninstall.sh", read_text(real / "uninstall.sh"), 0755},
                                     {Entry::File, build::kInstallMarkName, mark_text()}});
        ASSERT_TRUE(install_bytes(bytes_of(package), at, hooks));
        std::string staging;
        for (auto& e : fs::directory_iterator(base.path()))
            if (e.path().filename().string().rfind(".app.v-", 0) == 0 && e.path() != real && e.is_directory())
                staging = e.path();
        ASSERT_FALSE(staging.empty());
        long pid = 0;
        ASSERT_TRUE(wait_until([&] { return (pid = read_pid(fs::path(staging) / "bin/up")) > 0; }));
        const std::string uninstall = "HOME=" + q(base / "home") + " " + q(app / "uninstall.sh") + " >/dev/null";
        ASSERT_EQ(std::system(uninstall.c_str()), 0);
        EXPECT_TRUE(wait_until([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }))
            << "the new version still runs";
        if (::kill(static_cast<pid_t>(pid), 0) == 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
        ASSERT_TRUE(wait_until([&] { return !fs::exists(base / ".app.update-swap"); }));
        EXPECT_FALSE(fs::exists(app / "bin/mvr-fetchwell"));
        EXPECT_FALSE(fs::exists(staging));
        // What the install did not write stays where the program was, and nothing else.
        std::vector<std::string> left;
        for (auto& e : fs::directory_iterator(base.path())) {
            const std::string n = e.path().filename();
            if (n.find("app") != std::string::npos && n != "app" && e.path() != real) left.push_back(n);
        }
        EXPECT_TRUE(left.empty()) << left.front();
        EXPECT_EQ(read_text(app / "old-only.txt"), "old");
        end_programs();
    }
}

// A record that an earlier release's watcher wrote names folders that it moved themselves
// (the new one at the installed name after the exchange, the old one under the new one's
// name): the new version's start still settles it as that release would have.
TEST_F(InstallTest, ARecordOfAnEarlierReleaseIsStillSettled) {
    struct Case {
        const char* what;
        SwapPhase phase;
        int starts;
        SwapSettled::Kind kind;
        const char* installed;  // the version at the installed name afterwards
    } cases[] = {
        {"swapped, the new version's first start", SwapPhase::Swapped, 0, SwapSettled::Kind::Proving, "new"},
        {"swapped, a start after one that never worked", SwapPhase::Swapped, 1, SwapSettled::Kind::RolledBack, "old"},
        {"a trial cut short", SwapPhase::Trial, 0, SwapSettled::Kind::RolledBack, "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        install_old_version(false);
        const fs::path other = base / ".fetchwell.update-earlier";
        fs::create_directories(other);
        // Swapped: after that release's exchange, the new version is at the installed name.
        const bool exchanged = c.phase == SwapPhase::Swapped;
        write_bytes(folder / "mvr-fetchwell", exchanged ? kNewProgram : kOldProgram);
        write_bytes(other / "mvr-fetchwell", exchanged ? kOldProgram : kNewProgram);
        fs::permissions(other / "mvr-fetchwell", fs::perms(0755));
        SwapRecord rec;
        rec.phase = c.phase;
        rec.starts = c.starts;
        rec.folder = "fetchwell";
        rec.staging = other.filename();
        rec.program = "mvr-fetchwell";
        rec.old_folder = id_of_path(exchanged ? other : folder);
        rec.new_folder = id_of_path(exchanged ? folder : other);
        write_bytes(record, encode_swap_record(rec));
        const auto settled = settle_swap(target);
        EXPECT_EQ(settled.kind, c.kind);
        if (c.kind == SwapSettled::Kind::Proving) confirm_swap(target);
        if (c.kind == SwapSettled::Kind::RolledBack && c.phase == SwapPhase::Swapped) (void)settle_swap(target);
        EXPECT_EQ(which_program(folder / "mvr-fetchwell"), c.installed);
        EXPECT_FALSE(fs::is_symlink(folder));
        expect_no_leftovers();
    }
}

// A record is small: one of 30 MB is refused whole, not read cut at its bound and honoured.
TEST_F(InstallTest, ARecordLongerThanItsBoundIsRefusedNotReadCut) {
    fs::create_directories(base / ".fetchwell.update-big");
    write_bytes(base / ".fetchwell.update-big/mvr-fetchwell", "#!/bin/sh\n");
    struct stat o {
    }, n{};
    ASSERT_EQ(::stat(folder.c_str(), &o), 0);
    ASSERT_EQ(::stat((base / ".fetchwell.update-big").c_str(), &n), 0);
    SwapRecord rec;
    rec.phase = SwapPhase::Proven;
    rec.folder = "fetchwell";
    rec.staging = ".fetchwell.update-big";
    rec.program = "mvr-fetchwell";
    rec.old_folder = {static_cast<std::uint64_t>(o.st_dev), static_cast<std::uint64_t>(o.st_ino)};
    rec.new_folder = {static_cast<std::uint64_t>(n.st_dev), static_cast<std::uint64_t>(n.st_ino)};
    write_bytes(record, encode_swap_record(rec) + std::string(30u << 20, ' '));
    EXPECT_EQ(settle_swap(target).kind, SwapSettled::Kind::Nothing);
    EXPECT_EQ(read_text(folder / "mvr-fetchwell"), kOldProgram);
}

// A folder that another account owns is never swapped in, even when the user's own record
// names it by its identity: neither one that the folders' swap of an earlier release's record
// would move, nor one that the link would be made to name. Another account's link at the
// installed name is never followed nor replaced, and the update is refused there.
TEST_F(InstallTest, AFolderOrALinkOfAnotherAccountIsNeverSwappedIn) {
    MVR_REQUIRE_ROOT("acting as another account");
    fs::permissions(base.path(), fs::perms(0755));
    for (bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "their version folder" : "their folder in an earlier release's record");
        install_old_version(linked);
        const fs::path theirs = base / (linked ? ".fetchwell.v-theirs" : ".fetchwell.update-theirs");
        fs::create_directories(theirs);
        write_bytes(theirs / "mvr-fetchwell", "#!/bin/sh\necho theirs\n");
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        SwapRecord rec;
        rec.phase = SwapPhase::Proven;
        rec.folder = "fetchwell";
        rec.staging = theirs.filename();
        rec.program = "mvr-fetchwell";
        rec.old_folder = id_of_path(folder);
        rec.new_folder = id_of_path(theirs);
        if (linked) rec.previous = ".fetchwell.v-first";
        write_bytes(record, encode_swap_record(rec));
        (void)settle_swap(target);
        EXPECT_EQ(which_program(folder / "mvr-fetchwell"), "old");
        EXPECT_TRUE(fs::exists(theirs / "mvr-fetchwell"));
        fs::remove(record);
    }

    // Their link at the installed name, to the user's own version folder.
    install_old_version(true);
    ASSERT_EQ(::lchown(folder.c_str(), 65534, 65534), 0);
    int refused = 0;
    hooks.refused = [&] { ++refused; };
    auto r = install_bytes(bytes_of(package_of(kNewProgram)), target, hooks);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("collegamento"), std::string::npos) << r.error().text();
    EXPECT_EQ(refused, 1);
    fs::create_directories(base / ".fetchwell.v-new");
    write_bytes(base / ".fetchwell.v-new/mvr-fetchwell", kNewProgram);
    SwapRecord rec;
    rec.phase = SwapPhase::Proven;
    rec.folder = "fetchwell";
    rec.staging = ".fetchwell.v-new";
    rec.previous = ".fetchwell.v-first";
    rec.program = "mvr-fetchwell";
    rec.old_folder = id_of_path(base / ".fetchwell.v-first");
    rec.new_folder = id_of_path(base / ".fetchwell.v-new");
    write_bytes(record, encode_swap_record(rec));
    (void)settle_swap(target);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode) && st.st_uid == 65534) << "their link was replaced";
    EXPECT_EQ(fs::read_symlink(folder), ".fetchwell.v-first");
}

// In a parent folder that other accounts can write, one of them could put its own folder at
// the new copy's name during the swap: the update is refused there, with the reason.
TEST_F(InstallTest, RefusesAParentFolderThatOtherAccountsCanWrite) {
    std::vector<fs::perms> modes{fs::perms(0757), fs::perms(01777)};
    // Writable by a group of other accounts: the superuser can give the folder such a group.
    if (::geteuid() == 0 && ::chown(base.path().c_str(), 0, 65534) == 0) modes.push_back(fs::perms(0775));
    for (auto mode : modes) {
        SCOPED_TRACE(static_cast<int>(mode));
        fs::permissions(base.path(), mode);
        int refused = 0;
        hooks.refused = [&] { ++refused; };
        auto r = install_bytes(bytes_of(make_archive(good_entries())), target, hooks);
        fs::permissions(base.path(), fs::perms(0700));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find("altri utenti possono modificare"), std::string::npos) << r.error().text();
        EXPECT_EQ(refused, 1);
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
        auto r = install_bytes(bytes_of(package), target, hooks);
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

// Started through the installed folder's link to the version folder it runs from (which the
// system gives with the link resolved), the program names itself through the link: its
// entries and its update target stay with the link whichever version it names.
TEST(InstallTarget, IsNamedThroughTheInstalledLink) {
    if (const char* out = std::getenv("MVR_TEST_TARGET_OUT")) {
        // The program's file removed while it runs: the system names it "<path> (deleted)".
        if (std::getenv("MVR_TEST_REMOVE_SELF")) fs::remove(fs::read_symlink("/proc/self/exe"));
        auto t = current_install_target();
        write_bytes(out, t ? (t->folder / t->program).string() : "none");
        return;
    }
    test::TempDir dir("mvr-target");
    const fs::path version = dir / "lib/.fw.v-abc123";
    fs::create_directories(version / "bin");
    const fs::path self = fs::read_symlink("/proc/self/exe");
    std::error_code ec;
    fs::create_hard_link(self, version / "bin/test", ec);
    if (ec) fs::copy_file(self, version / "bin/test");
    const fs::path link = dir / "lib/fw";
    fs::create_directory_symlink(".fw.v-abc123", link);
    const std::string filter = " --gtest_filter=InstallTarget.IsNamedThroughTheInstalledLink >/dev/null 2>&1";
    const fs::path out = dir / "out";
    auto run = [&](const fs::path& program) {
        fs::remove(out);
        std::string cmd = "MVR_TEST_TARGET_OUT=" + q(out) + " " + q(program) + filter;
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return read_text(out);
    };
    EXPECT_EQ(run(link / "bin/test"), (link / "bin/test").string());
    EXPECT_EQ(run(version / "bin/test"), (link / "bin/test").string()) << "started from the version folder itself";
    // A program whose file is gone names no path: no entry is written for it.
    fs::copy_file(self, version / "bin/gone");
    fs::permissions(version / "bin/gone", fs::perms(0755));
    setenv("MVR_TEST_REMOVE_SELF", "1", 1);
    EXPECT_EQ(run(version / "bin/gone"), "none");
    unsetenv("MVR_TEST_REMOVE_SELF");
    // A link that names a folder elsewhere is not one of the program's own.
    fs::remove(link);
    fs::create_directory_symlink(version, link);
    EXPECT_EQ(run(link / "bin/test"), (version / "bin/test").string());
}

TEST(WindowsInstaller, PackageKindFromTheFirstBytes) {
    struct Case {
        std::string head;
        std::optional<WindowsPackageKind> kind;
    } cases[] = {
        {std::string("MZ\x90\x00", 4), WindowsPackageKind::Nsis},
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
