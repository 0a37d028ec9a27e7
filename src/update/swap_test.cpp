#include "update/swap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/posix_io.h"
#include "build_settings.h"
#include "update/testing/faulty_swap_fs.h"
#include "update/update_testing.h"

namespace mvr::update {
namespace {
namespace fs = std::filesystem;
using testing::FaultySwapFs;
using testing::read_text;
using testing::SwapCall;
using testing::write_bytes;

// What the swap's code is asked to do, from a folder that the fixture lays out.
enum class Step {
    TrialAlone,  // a new version whose watcher is gone finishes its trial
    Proven,      // a start puts a proven new version in place
    GoBack,      // a start after one that never worked puts the old version back
    Confirm,     // the new version's start has worked: the old copy goes
    Undo,        // a start undoes a trial that was cut short
    Watch,       // the watcher runs the new version's trial and swaps it in
};

const char* name_of(Step s) {
    switch (s) {
        case Step::TrialAlone: return "the trial finished alone";
        case Step::Proven: return "a start puts the proven version in place";
        case Step::GoBack: return "a start puts the old version back";
        case Step::Confirm: return "the old copy goes";
        case Step::Undo: return "a start undoes a trial";
        case Step::Watch: return "the watcher's trial and swap";
    }
    return "";
}

struct Layout {
    bool linked;    // the name a link to a version folder, or an earlier release's folder itself
    bool exchange;  // the file system has the atomic exchange
};

class SwapFaultTest : public ::testing::Test {
protected:
    test::TempDir base{"mvr-swap"};
    fs::path folder = base / "fetchwell";
    fs::path record = base / ".fetchwell.update-swap";
    InstallTarget target{folder, "mvr-fetchwell", {"--minimized"}};
    std::int64_t watch_probation_ms = 0;

    static std::string mark() { return std::string(build::kInstallMarkLine) + "\n"; }

    // Either version's program: run, it says that it runs beside itself ("up") and waits.
    static std::string program(const std::string& which) {
        return "#!/bin/sh\n# " + which + "\necho $$ > \"$(dirname \"$0\")/up\"\nexec sleep 60\n";
    }

    static FolderId id_at(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    }

    static void version(const fs::path& dir, const char* which) {
        fs::create_directories(dir);
        write_bytes(dir / "mvr-fetchwell", program(which));
        fs::permissions(dir / "mvr-fetchwell", fs::perms(0755));
        write_bytes(dir / (std::string(which) + "-only.txt"), which);
        write_bytes(dir / build::kInstallMarkName, mark());
    }

    // The old version installed, the new one unpacked beside it and on trial past its
    // probation, and the step's record as the steps before it leave it.
    void lay_out(const Layout& l, Step step) {
        for (auto& e : std::vector<fs::directory_entry>(fs::directory_iterator(base.path()), {}))
            fs::remove_all(e.path());
        const fs::path old_dir = l.linked ? base / ".fetchwell.v-first" : folder;
        version(old_dir, "old");
        if (l.linked) fs::create_directory_symlink(old_dir.filename(), folder);
        version(base / ".fetchwell.v-second", "new");
        SwapRecord r;
        r.folder = "fetchwell";
        r.staging = ".fetchwell.v-second";
        r.previous = ".fetchwell.v-first";
        r.program = "mvr-fetchwell";
        r.args = target.args;
        r.old_folder = id_at(old_dir);
        r.new_folder = id_at(base / r.staging);
        r.boot_id = boot_id();
        r.since_boot_ms = boot_clock_ms() - r.probation_ms - 1000;
        r.phase = step == Step::Proven ? SwapPhase::Proven : SwapPhase::Trial;
        if (step == Step::Watch) {
            // Just handed over by the agent, with no probation: every call of the watch comes in
            // the same order each time.
            r.since_boot_ms = boot_clock_ms();
            r.probation_ms = watch_probation_ms;
        }
        write_bytes(record, encode_swap_record(r));
        if (step == Step::GoBack || step == Step::Confirm) {
            ASSERT_TRUE(finish_trial_alone(target, base / r.staging));
            ASSERT_EQ(settle_swap(target).kind, SwapSettled::Kind::Proving);
        }
    }

    void run(Step step, SwapFs& io) {
        switch (step) {
            case Step::TrialAlone: (void)finish_trial_alone(target, base / ".fetchwell.v-second", io); return;
            case Step::Proven:
            case Step::GoBack:
            case Step::Undo: (void)settle_swap(target, io); return;
            case Step::Confirm: confirm_swap(target, io); return;
            case Step::Watch: watch(io); return;
        }
    }

    // The watcher's run, in this process, as the installing agent hands it over: the control
    // socket (this end stays open: the agent listens) and the new version's folder, locked.
    void watch(SwapFs& io) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        posix::OwnedFd agent(pair[0]), control(pair[1]);
        const int staging = ::open((base / ".fetchwell.v-second").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_EQ(::flock(staging, LOCK_EX | LOCK_NB), 0);
        const fs::path up = base / ".fetchwell.v-second" / "up";
        long pid = 0;
        WatchHooks hooks;
        // The new version holds the guard once it runs; the bound only ends a test that hangs.
        hooks.guard_holder = [&]() -> std::optional<long> {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (pid == 0 && std::chrono::steady_clock::now() < end) {
                pid = std::atol(read_text(up).c_str());
                if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return pid ? std::optional<long>(pid) : std::nullopt;
        };
        hooks.ask_working = [](long) { return std::optional<bool>(true); };
        (void)run_update_watch(record, control.get(), staging, hooks, io);
        // What the end of the watcher's process lets go of (unless it did first), and the new
        // version, which outlives it, ended.
        if (::fcntl(staging, F_GETFD) != -1) ::close(staging);
        int status = 0;
        if (pid > 0 && ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == 0) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            ::waitpid(static_cast<pid_t>(pid), &status, 0);
        }
    }

    // The version at the installed name when it is whole ("old", "new"), or "".
    std::string installed() {
        const std::string text = read_text(folder / "mvr-fetchwell");
        const std::string which = text == program("old") ? "old" : text == program("new") ? "new" : "";
        if (which.empty()) return "";
        if (read_text(folder / (which + "-only.txt")) != which || read_text(folder / build::kInstallMarkName) != mark())
            return "";
        return which;
    }

    std::optional<SwapPhase> phase() {
        auto r = decode_swap_record(read_text(record));
        return r ? std::optional<SwapPhase>(r->phase) : std::nullopt;
    }

    // The next starts of the program, each of which works: the swap is settled to its end.
    void next_starts() {
        for (int start = 0; start < 6; ++start) {
            const SwapSettled s = settle_swap(target);
            ASSERT_NE(s.kind, SwapSettled::Kind::Busy);
            if (s.kind == SwapSettled::Kind::Nothing) break;
            if (s.kind == SwapSettled::Kind::Proving) confirm_swap(target);
        }
        EXPECT_FALSE(fs::exists(record));
    }

    // Only the installed name, and the version folder its link names, lie in the parent.
    void expect_no_leftovers() {
        std::vector<std::string> names, expected{"fetchwell"};
        for (auto& e : fs::directory_iterator(base.path())) names.push_back(e.path().filename().string());
        if (fs::is_symlink(folder)) expected.push_back(fs::read_symlink(folder).string());
        std::sort(names.begin(), names.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
    }

    // The calls that the step makes when none fails.
    std::vector<SwapCall> clean_trace(const Layout& l, Step step) {
        lay_out(l, step);
        FaultySwapFs io;
        if (!l.exchange) io.fail(SwapCall::Exchange, EINVAL);
        run(step, io);
        return io.trace();
    }

    // Whatever the step left, the next start finishes it with a whole version and nothing
    // beside it; the old one after a start that never worked, the new one once it was confirmed.
    std::string expect_settled(Step step, std::optional<SwapPhase> left) {
        next_starts();
        const std::string now = installed();
        EXPECT_TRUE(now == "old" || now == "new") << "nothing whole at the installed name";
        if (step == Step::GoBack || step == Step::Undo) {
            EXPECT_EQ(now, "old");
        }
        if (left == SwapPhase::Confirmed) {
            EXPECT_EQ(now, "new");
        }
        expect_no_leftovers();
        return now;
    }
};

constexpr Layout kLayouts[] = {{true, true}, {true, false}, {false, true}, {false, false}};
constexpr Step kSteps[] = {Step::TrialAlone, Step::Proven, Step::GoBack, Step::Confirm, Step::Undo, Step::Watch};

std::string what(const Layout& l, Step s) {
    return std::string(name_of(s)) + (l.linked ? ", the name a link" : ", an earlier release's folder") +
           (l.exchange ? ", with the exchange" : ", without the exchange");
}

// A power cut before each call of each step: at that moment the installed name holds a whole
// version, but for the one moment between the two renames that an earlier release's folder
// takes where the exchange is missing; and the next start finishes the swap, never taking a
// proven version back out.
TEST_F(SwapFaultTest, ACrashBeforeAnyStepLeavesAWholeVersionThatTheNextStartSettles) {
    for (const Layout& l : kLayouts) {
        for (Step step : kSteps) {
            const std::vector<SwapCall> calls = clean_trace(l, step);
            ASSERT_FALSE(calls.empty());
            int empty = 0;  // moments: runs of calls before which the name is empty
            bool was_empty = false;
            for (std::size_t k = 0; k <= calls.size(); ++k) {
                SCOPED_TRACE(what(l, step) + ", ended before call " + std::to_string(k) + " (" +
                             (k < calls.size() ? testing::name_of(calls[k]) : "none") + ")");
                lay_out(l, step);
                FaultySwapFs io;
                if (!l.exchange) io.fail(SwapCall::Exchange, EINVAL);
                io.end_after(k);
                run(step, io);
                const std::string at_end = installed();
                if (at_end.empty() && !was_empty) ++empty;
                was_empty = at_end.empty();
                const std::optional<SwapPhase> left = phase();
                const std::string after = expect_settled(step, left);
                // A proven version goes in place, and one that was in place stays there.
                if (step == Step::Proven || (step == Step::TrialAlone && at_end == "new") ||
                    (step == Step::Watch && (left == SwapPhase::Proven || left == SwapPhase::Swapped))) {
                    EXPECT_EQ(after, "new");
                }
            }
            EXPECT_LE(empty, l.linked || l.exchange ? 0 : 1) << what(l, step);
        }
    }
}

// Each call of each step fails in turn with each errno: the step stops there or goes round it,
// the installed name holds a whole version throughout, and the next start finishes the swap.
TEST_F(SwapFaultTest, AnyCallThatFailsLeavesAWholeVersionThatTheNextStartSettles) {
    for (const Layout& l : kLayouts) {
        for (Step step : kSteps) {
            const std::vector<SwapCall> calls = clean_trace(l, step);
            for (int err : {EIO, ENOSPC, EACCES}) {
                for (std::size_t k = 0; k < calls.size(); ++k) {
                    SCOPED_TRACE(what(l, step) + ", call " + std::to_string(k) + " (" + testing::name_of(calls[k]) +
                                 ") fails with " + std::to_string(err));
                    lay_out(l, step);
                    FaultySwapFs io;
                    if (!l.exchange) io.fail(SwapCall::Exchange, EINVAL);
                    io.fail_after(k, err);
                    run(step, io);
                    // The one moment between the two renames lasts until the next start.
                    const std::string now = installed();
                    EXPECT_TRUE(now == "old" || now == "new" || (!l.linked && !l.exchange))
                        << "nothing whole at the installed name";
                    const std::optional<SwapPhase> left = phase();
                    const std::string after = expect_settled(step, left);
                    if (step == Step::Watch && (left == SwapPhase::Proven || left == SwapPhase::Swapped)) {
                        EXPECT_EQ(after, "new") << "a proven version was taken back out";
                    }
                }
            }
        }
    }
}

// Without an atomic exchange the watcher still puts the new version in place: the link is
// switched by one rename, and an earlier release's folder goes to a version name of its own for
// the link to take its place. The old copy waits there, whole, for the next start.
TEST_F(SwapFaultTest, TheWatcherSwapsWithoutAnAtomicExchange) {
    for (bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "the name a link" : "an earlier release's folder");
        lay_out({linked, false}, Step::Watch);
        FaultySwapFs io;
        io.fail(SwapCall::Exchange, EINVAL);
        run(Step::Watch, io);
        ASSERT_EQ(phase(), SwapPhase::Swapped);
        EXPECT_TRUE(fs::is_symlink(folder));
        EXPECT_EQ(installed(), "new");
        const auto rec = decode_swap_record(read_text(record));
        ASSERT_TRUE(rec);
        EXPECT_EQ(read_text(base / rec->previous / "old-only.txt"), "old") << "the old copy is not beside the new one";
        EXPECT_EQ(settle_swap(target).kind, SwapSettled::Kind::Proving);
        confirm_swap(target);
        EXPECT_EQ(installed(), "new");
        expect_no_leftovers();
    }
}

// A look that the system fails all through the probation (a disk that answers EIO for a while)
// proves no uninstall: the trial goes on and the new version, proven, goes in place, by the
// watcher or at the next start.
TEST_F(SwapFaultTest, ALookThatFailsDuringTheProbationIsNoUninstall) {
    watch_probation_ms = 300;
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(what(l, Step::Watch));
        lay_out(l, Step::Watch);
        FaultySwapFs io;
        if (!l.exchange) io.fail(SwapCall::Exchange, EINVAL);
        io.fail(SwapCall::StatAt, EIO);
        run(Step::Watch, io);
        EXPECT_TRUE(phase() == SwapPhase::Proven || phase() == SwapPhase::Swapped) << "the trial was ended";
        next_starts();
        EXPECT_EQ(installed(), "new");
        expect_no_leftovers();
    }
}

// A record's times come from a file: one far outside what the program writes is refused, so
// that judging its trial (sums, conversions to finer units) cannot overflow.
TEST(SwapRecord, TimesFarOutOfBoundsAreRefused) {
    SwapRecord r;
    r.folder = "fetchwell";
    r.staging = ".fetchwell.v-second";
    r.program = "mvr-fetchwell";
    ASSERT_TRUE(decode_swap_record(encode_swap_record(r)));
    constexpr std::int64_t kFar = std::int64_t{1} << 62;
    const std::function<void(SwapRecord&)> cases[] = {
        [](SwapRecord& x) { x.since = kFar; },         [](SwapRecord& x) { x.since = -kFar; },
        [](SwapRecord& x) { x.since_boot_ms = kFar; }, [](SwapRecord& x) { x.since_boot_ms = -kFar; },
        [](SwapRecord& x) { x.probation_ms = kFar; },  [](SwapRecord& x) { x.start_bound_ms = kFar; },
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SwapRecord bad = r;
        cases[i](bad);
        EXPECT_FALSE(decode_swap_record(encode_swap_record(bad))) << "case " << i;
    }
}

// The agent runs several threads and starts programs: every descriptor the system's calls give
// the install and the swap is closed on exec, so a program started meanwhile inherits none.
TEST(SwapFsSystem, EveryDescriptorItGivesIsClosedOnExec) {
    test::TempDir base{"mvr-swap-exec"};
    SwapFs& io = SwapFs::system();
    const posix::OwnedFd dir(io.open_parent(base.path().c_str()));
    ASSERT_TRUE(dir.valid());
    const posix::OwnedFd file(io.create_file(dir.get(), "f"));
    ASSERT_EQ(io.make_folder(dir.get(), "d", 0700), 0);
    const struct {
        const char* call;
        int fd;
    } given[] = {
        {"open_parent", dir.get()},
        {"create_file", file.get()},
        {"open_folder", io.open_folder(dir.get(), "d")},
        {"open_file", io.open_file(dir.get(), "f")},
        {"duplicate", io.duplicate(dir.get())},
    };
    for (const auto& g : given) {
        SCOPED_TRACE(g.call);
        ASSERT_GE(g.fd, 0) << std::strerror(errno);
        EXPECT_TRUE(::fcntl(g.fd, F_GETFD) & FD_CLOEXEC);
        if (g.fd != dir.get() && g.fd != file.get()) ::close(g.fd);
    }
}

}  // namespace
}  // namespace mvr::update
