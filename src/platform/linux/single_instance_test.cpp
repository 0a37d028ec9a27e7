#include "platform/single_instance.h"

#include "support/temp_dir.h"

#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace mvr::platform {
namespace {
namespace fs = std::filesystem;
const char* kId = "com.mevrano.fetchwell.guardtest";

TEST(HandOverText, JoinedByBarsEndedByNulSplitOnReceipt) {
    Launch l{"/home/u", {"/opt/app/mvr-fetchwell", "mvr://force-sync/AB12C?tenant=lab1"}};
    std::string text = encode_hand_over(l);
    EXPECT_EQ(text, std::string("/home/u|/opt/app/mvr-fetchwell|mvr://force-sync/AB12C?tenant=lab1\0", 66));
    Launch back = decode_hand_over(text);
    EXPECT_EQ(back.working_dir, l.working_dir);
    EXPECT_EQ(back.args, l.args);

    Launch split = decode_hand_over(encode_hand_over({"/w", {"/p", "mvr://a/b?x=|y"}}));
    EXPECT_EQ(split.args, (std::vector<std::string>{"/p", "mvr://a/b?x=", "y"}));
    Launch bad = decode_hand_over(std::string("/w\xff|/p\0junk|more", 16));
    EXPECT_EQ(bad.working_dir, "/w\xEF\xBF\xBD");
    EXPECT_EQ(bad.args, (std::vector<std::string>{"/p"}));
    EXPECT_EQ(decode_hand_over("").working_dir, "");
    EXPECT_TRUE(decode_hand_over("").args.empty());
}

// A first instance in a child process: it takes the guard (after holding the bare lock for
// hold_ms, as an agent that is still starting), then writes every launch it receives to
// the pipe and ends after the first.
pid_t start_agent(const fs::path& runtime, int out_fd, int ready_fd, int hold_ms) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    alarm(60);  // never outlive a failed test
    if (hold_ms > 0) {
        fs::path lock = runtime / (std::string(kId) + "-sim.lock");
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
        flock(fd, LOCK_EX);
        char c = 'h';
        (void)!write(ready_fd, &c, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        ::close(fd);
    }
    SingleInstance::Outcome outcome;
    SingleInstanceOptions opt;
    opt.runtime_dir = runtime;
    auto guard = SingleInstance::acquire(kId, {"/first", {"/p"}}, outcome, opt);
    if (outcome != SingleInstance::Outcome::First) _exit(3);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    guard->listen([&](Launch l) {
        std::string t = encode_hand_over(l);
        (void)!write(out_fd, t.data(), t.size());
        g_main_loop_quit(loop);
    });
    if (hold_ms == 0) {
        char c = 'r';
        (void)!write(ready_fd, &c, 1);
    }
    g_main_loop_run(loop);
    guard.reset();
    _exit(0);
}

std::string read_all(int fd) {
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

struct Reap {
    pid_t pid;
    ~Reap() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

struct Pipes {
    int out[2], ready[2];
    Pipes() {
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(pipe(ready), 0);
    }
};

// An agent started in a private runtime folder, past its first signal: listening, or
// holding the bare lock for hold_ms when that is above 0.
struct RunningAgent {
    test::TempDir rt;
    Pipes p;
    Reap reap{0};
    bool ready = false;
    explicit RunningAgent(int hold_ms = 0) {
        fs::permissions(rt.path(), fs::perms::owner_all, fs::perm_options::replace);
        reap.pid = start_agent(rt.path(), p.out[1], p.ready[1], hold_ms);
        ::close(p.out[1]);
        ::close(p.ready[1]);
        char c;
        ready = read(p.ready[0], &c, 1) == 1;
    }
    // What the agent received, once it has ended.
    std::string received() { return read_all(p.out[0]); }
};

TEST(SingleInstance, SecondLaunchHandsOverToTheFirstProcess) {
    RunningAgent a;
    ASSERT_TRUE(a.ready);
    const auto& rt = a.rt;

    // The listening end is closed to everyone else.
    struct stat st {};
    ASSERT_EQ(stat((rt.path() / (std::string(kId) + "-sim")).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);

    SingleInstance::Outcome outcome;
    SingleInstanceOptions opt;
    opt.runtime_dir = rt.path();
    auto guard = SingleInstance::acquire(kId, {"/home/u", {"/p", "mvr://force-sync/AB12C"}}, outcome, opt);
    EXPECT_EQ(outcome, SingleInstance::Outcome::HandedOver);
    EXPECT_EQ(guard, nullptr);
    std::string got = a.received();
    EXPECT_EQ(decode_hand_over(got).args, (std::vector<std::string>{"/p", "mvr://force-sync/AB12C"}));
    EXPECT_EQ(decode_hand_over(got).working_dir, "/home/u");
    int status = 0;
    waitpid(a.reap.pid, &status, 0);
    a.reap.pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SingleInstance, WrongKindIsIgnoredAndTheNextHandOverStillArrives) {
    RunningAgent a;
    ASSERT_TRUE(a.ready);
    const auto& rt = a.rt;

    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (rt.path() / (std::string(kId) + "-sim")).string();
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const char msg[11] = {1, 0, 0, 0, 3, 0, 0, 0, 'a', '|', 'b'};
    ASSERT_EQ(send(fd, msg, sizeof msg, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof msg));
    char c;
    EXPECT_LE(read(fd, &c, 1), 0);  // closed without confirming
    ::close(fd);

    SingleInstance::Outcome outcome;
    SingleInstanceOptions opt;
    opt.runtime_dir = rt.path();
    SingleInstance::acquire(kId, {"/w", {"/p"}}, outcome, opt);
    EXPECT_EQ(outcome, SingleInstance::Outcome::HandedOver);
    EXPECT_EQ(decode_hand_over(a.received()).args, std::vector<std::string>{"/p"});
}

TEST(SingleInstance, LockTakenButNotYetListeningRetriesInsteadOfStartingAgain) {
    RunningAgent a(400);
    ASSERT_TRUE(a.ready);  // the lock is held, nothing listens yet
    const auto& rt = a.rt;

    SingleInstance::Outcome outcome;
    SingleInstanceOptions opt;
    opt.runtime_dir = rt.path();
    opt.retry_for = std::chrono::milliseconds(20000);
    SingleInstance::acquire(kId, {"/w", {"/p", "mvr://x/y"}}, outcome, opt);
    EXPECT_EQ(outcome, SingleInstance::Outcome::HandedOver);
    EXPECT_EQ(decode_hand_over(a.received()).args, (std::vector<std::string>{"/p", "mvr://x/y"}));
}

TEST(SingleInstance, NoAnswerWithinTheRetryWindowStartsUnguarded) {
    test::TempDir rt;
    fs::permissions(rt.path(), fs::perms::owner_all, fs::perm_options::replace);
    int fd = ::open((rt.path() / (std::string(kId) + "-sim.lock")).c_str(), O_RDWR | O_CREAT, 0600);
    pid_t holder = fork();
    if (holder == 0) {
        flock(fd, LOCK_EX);
        pause();
        _exit(0);
    }
    // Wait until the child holds the lock.
    for (int i = 0; i < 200; ++i) {
        int probe = ::open((rt.path() / (std::string(kId) + "-sim.lock")).c_str(), O_RDWR);
        bool held = flock(probe, LOCK_EX | LOCK_NB) != 0;
        ::close(probe);
        if (held) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    SingleInstance::Outcome outcome;
    SingleInstanceOptions opt;
    opt.runtime_dir = rt.path();
    opt.retry_for = std::chrono::milliseconds(200);
    auto guard = SingleInstance::acquire(kId, {"/w", {"/p"}}, outcome, opt);
    EXPECT_EQ(outcome, SingleInstance::Outcome::Unguarded);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ::close(fd);
}

TEST(SingleInstance, RuntimeFolderOpenToOthersIsNotUsed) {
    test::TempDir rt;
    fs::permissions(rt.path(), fs::perms::all, fs::perm_options::replace);
    SingleInstance::Outcome outcome;
    SingleInstanceOptions opt;
    opt.runtime_dir = rt.path();
    auto guard = SingleInstance::acquire(kId, {"/w", {"/p"}}, outcome, opt);
    EXPECT_EQ(outcome, SingleInstance::Outcome::Unguarded);
    EXPECT_FALSE(fs::exists(rt.path() / (std::string(kId) + "-sim")));
}

// Without a session runtime folder, another account (root here, the user nobody) has made
// the user's folder under /tmp first, in a /tmp of this test's own. The user's agent takes
// the guard in a folder of its own instead, and a later launch reaches it there, also once
// the other account's folder is gone.
TEST(SingleInstance, ATemporaryGuardFolderOfAnotherAccountIsPassedOver) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as two accounts needs the superuser";
    const uid_t user = 65534;
    const fs::path home = "/tmp/home";  // in the test's own /tmp
    Pipes p;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(60);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
            _exit(77);
        std::string theirs = "/tmp/mvr-runtime-" + std::to_string(user);
        if (mkdir(theirs.c_str(), 0755) != 0 || mkdir(home.c_str(), 0755) != 0 || chown(home.c_str(), user, user) != 0)
            _exit(2);
        auto as_user = [&] {
            if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(2);
            unsetenv("XDG_RUNTIME_DIR");
            unsetenv("XDG_CACHE_HOME");
            setenv("HOME", home.c_str(), 1);
        };
        pid_t agent = fork();
        if (agent == 0) {
            as_user();
            SingleInstance::Outcome outcome;
            auto guard = SingleInstance::acquire(kId, {"/first", {"/p"}}, outcome);
            if (outcome != SingleInstance::Outcome::First) _exit(3);
            GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
            guard->listen([&](Launch l) {
                std::string t = encode_hand_over(l);
                (void)!write(p.out[1], t.data(), t.size());
                g_main_loop_quit(loop);
            });
            char c = 'r';
            (void)!write(p.ready[1], &c, 1);
            g_main_loop_run(loop);
            _exit(0);
        }
        ::close(p.ready[1]);
        ::close(p.out[1]);
        char c;
        if (read(p.ready[0], &c, 1) != 1) _exit(4);
        if (rmdir(theirs.c_str()) != 0) _exit(5);
        pid_t later = fork();
        if (later == 0) {
            as_user();
            SingleInstance::Outcome outcome;
            SingleInstanceOptions opt;
            opt.retry_for = std::chrono::milliseconds(500);
            auto guard = SingleInstance::acquire(kId, {"/w", {"/p", "mvr://x/y"}}, outcome, opt);
            _exit(outcome == SingleInstance::Outcome::HandedOver ? 0 : 6);
        }
        int st = 0;
        waitpid(later, &st, 0);
        int agent_st = 0;
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            kill(agent, SIGKILL);
            waitpid(agent, nullptr, 0);
            _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 7);
        }
        waitpid(agent, &agent_st, 0);
        if (!WIFEXITED(agent_st) || WEXITSTATUS(agent_st) != 0) _exit(8);
        // The guard's folder is in the user's cache folder, the user's alone.
        struct stat ours {};
        fs::path dir = home / ".cache" / (std::string(kId) + "-runtime");
        if (lstat(dir.c_str(), &ours) != 0 || !S_ISDIR(ours.st_mode) || ours.st_uid != user ||
            (ours.st_mode & 077) != 0)
            _exit(9);
        _exit(0);
    }
    ::close(p.out[1]);
    ::close(p.ready[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a /tmp of the test's own";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(decode_hand_over(read_all(p.out[0])).args, (std::vector<std::string>{"/p", "mvr://x/y"}));
}

}  // namespace
}  // namespace mvr::platform
