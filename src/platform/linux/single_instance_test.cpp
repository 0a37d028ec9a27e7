#include "platform/single_instance.h"

#include "support/privileged.h"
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
#include <functional>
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

// The first instance's part, in a child process: takes the guard, signals ready on ready_fd
// (unless it is -1), writes the first launch it receives to out_fd and ends.
[[noreturn]] void serve_as_agent(const SingleInstanceOptions& opt, int out_fd, int ready_fd) {
    SingleInstance::Outcome outcome;
    auto guard = SingleInstance::acquire(kId, {"/first", {"/p"}}, outcome, opt);
    if (outcome != SingleInstance::Outcome::First) _exit(3);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    guard->listen([&](Launch l) {
        std::string t = encode_hand_over(l);
        (void)!write(out_fd, t.data(), t.size());
        g_main_loop_quit(loop);
    });
    if (ready_fd >= 0) {
        char c = 'r';
        (void)!write(ready_fd, &c, 1);
    }
    g_main_loop_run(loop);
    guard.reset();
    _exit(0);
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
    SingleInstanceOptions opt;
    opt.runtime_dir = runtime;
    serve_as_agent(opt, out_fd, hold_ms == 0 ? ready_fd : -1);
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

// An agent whose main loop is stuck (here: never run) takes the launch's text but never acts
// on it; the launch is told so instead of ending as if it had been handed over.
TEST(SingleInstance, AnAgentThatTakesTheLaunchButNeverActsOnItIsNoAnswer) {
    test::TempDir rt;
    fs::permissions(rt.path(), fs::perms::owner_all, fs::perm_options::replace);
    Pipes p;
    Reap agent{fork()};
    if (agent.pid == 0) {
        alarm(60);
        SingleInstance::Outcome outcome;
        SingleInstanceOptions opt;
        opt.runtime_dir = rt.path();
        auto guard = SingleInstance::acquire(kId, {"/first", {"/p"}}, outcome, opt);
        if (outcome != SingleInstance::Outcome::First) _exit(3);
        guard->listen([](Launch) {});
        char c = 'r';
        (void)!write(p.ready[1], &c, 1);
        pause();
        _exit(0);
    }
    ::close(p.ready[1]);
    char c;
    ASSERT_EQ(read(p.ready[0], &c, 1), 1);
    SingleInstance::Outcome outcome;
    SingleInstanceOptions opt;
    opt.runtime_dir = rt.path();
    auto started = std::chrono::steady_clock::now();
    auto guard = SingleInstance::acquire(kId, {"/w", {"/p", "mvr://x/y"}}, outcome, opt);
    EXPECT_EQ(outcome, SingleInstance::Outcome::NoAnswer);
    EXPECT_EQ(guard, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// The question of an update's watcher: the agent's main loop answers "not yet" until the agent
// is marked as working (here by the first launch it receives) and "yes" after; the question
// for another process's id, or to an agent whose every thread is stopped, gets no answer.
TEST(SingleInstance, TheMainLoopAnswersWhetherTheAgentWorks) {
    test::TempDir rt;
    fs::permissions(rt.path(), fs::perms::owner_all, fs::perm_options::replace);
    SingleInstanceOptions opt;
    opt.runtime_dir = rt.path();
    Pipes p;
    Reap agent{fork()};
    ASSERT_GE(agent.pid, 0);
    if (agent.pid == 0) {
        alarm(60);
        SingleInstance::Outcome outcome;
        auto guard = SingleInstance::acquire(kId, {"/first", {"/p"}}, outcome, opt);
        if (!guard) _exit(3);
        guard->listen([&](const Launch&) { guard->mark_working(); });
        char c = 'r';
        (void)!write(p.ready[1], &c, 1);
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(loop);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(p.ready[0], &c, 1), 1);
    const auto bound = std::chrono::seconds(20);
    EXPECT_EQ(SingleInstance::ask_working(kId, agent.pid, bound, opt), std::optional<bool>(false));
    EXPECT_EQ(SingleInstance::ask_working(kId, agent.pid + 1, bound, opt), std::nullopt);
    SingleInstance::Outcome outcome;
    SingleInstance::acquire(kId, {"/w", {"/p"}}, outcome, opt);
    ASSERT_EQ(outcome, SingleInstance::Outcome::HandedOver);
    EXPECT_EQ(SingleInstance::ask_working(kId, agent.pid, bound, opt), std::optional<bool>(true));
    ASSERT_EQ(kill(agent.pid, SIGSTOP), 0);
    EXPECT_EQ(SingleInstance::ask_working(kId, agent.pid, std::chrono::milliseconds(500), opt), std::nullopt);
    kill(agent.pid, SIGKILL);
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

// Runs `body` in a child with a mount namespace and a /tmp of its own; its exit code, 77
// when no namespace could be made.
template <class Body>
int with_private_tmp(Body body) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        alarm(90);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
            _exit(77);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// An agent with the program's own choice of folder (from the environment): it does `before`
// (takes another account, say), then serves as the agent.
pid_t start_default_agent(int out_fd, int ready_fd, const std::function<void()>& before = nullptr) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (before) before();
    serve_as_agent({}, out_fd, ready_fd);
}

// Without a session runtime folder, another account (root here, the user nobody) has made
// the user's folder under /tmp first, in a /tmp of this test's own. The user's agent takes
// the guard in a folder of its own instead, and a later launch reaches it there, also once
// the other account's folder is gone.
TEST(SingleInstance, ATemporaryGuardFolderOfAnotherAccountIsPassedOver) {
    MVR_REQUIRE_ROOT("acting as two accounts");
    const uid_t user = 65534;
    const fs::path home = "/tmp/home";  // in the test's own /tmp
    Pipes p;
    int code = with_private_tmp([&]() -> int {
        std::string theirs = "/tmp/mvr-runtime-" + std::to_string(user);
        if (mkdir(theirs.c_str(), 0755) != 0 || mkdir(home.c_str(), 0755) != 0 || chown(home.c_str(), user, user) != 0)
            return 2;
        auto as_user = [&] {
            if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) _exit(2);
            unsetenv("XDG_RUNTIME_DIR");
            unsetenv("XDG_CACHE_HOME");
            setenv("HOME", home.c_str(), 1);
        };
        pid_t agent = start_default_agent(p.out[1], p.ready[1], as_user);
        ::close(p.ready[1]);
        ::close(p.out[1]);
        char c;
        if (read(p.ready[0], &c, 1) != 1) return 4;
        if (rmdir(theirs.c_str()) != 0) return 5;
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
            return WIFEXITED(st) ? WEXITSTATUS(st) : 7;
        }
        waitpid(agent, &agent_st, 0);
        if (!WIFEXITED(agent_st) || WEXITSTATUS(agent_st) != 0) return 8;
        // The guard's folder is in the user's cache folder, the user's alone.
        struct stat ours {};
        fs::path dir = home / ".cache" / (std::string(kId) + "-runtime");
        if (lstat(dir.c_str(), &ours) != 0 || !S_ISDIR(ours.st_mode) || ours.st_uid != user ||
            (ours.st_mode & 077) != 0)
            return 9;
        return 0;
    });
    ::close(p.out[1]);
    ::close(p.ready[1]);
    if (code == 77) MVR_SKIP_PRIVILEGED("no mount namespace for a /tmp of the test's own");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(decode_hand_over(read_all(p.out[0])).args, (std::vector<std::string>{"/p", "mvr://x/y"}));
}

// Where the runtime folder cannot be used, the guard goes to the fall-back folders, and a
// second launch still reaches the one agent there. Under a deep home the cache folder's
// socket path is longer than a socket address holds; the guard works all the same.
TEST(SingleInstance, AnUnusableRuntimeFolderFallsBackAndTwoLaunchesStillMakeOneAgent) {
    MVR_REQUIRE_ROOT("acting as another account with a /tmp of the test's own");
    const uid_t other = 65534;
    const fs::path tmp_fallback = "/tmp/mvr-runtime-" + std::to_string(getuid());
    const fs::path deep_home = "/tmp/" + std::string(100, 'h');
    const fs::path cache_fallback = deep_home / ".cache" / (std::string(kId) + "-runtime");
    ASSERT_GT((cache_fallback / (std::string(kId) + "-sim")).native().size(), sizeof(sockaddr_un::sun_path));
    struct Case {
        const char* what;
        // Prepares the (private) /tmp; answers the runtime folder to set, empty for none.
        std::function<std::string()> prepare;
        fs::path guard_dir;
        // The second launch's runtime folder when it differs (a launch from the desktop
        // session while the agent was started from a job without one).
        std::string second_runtime = {};
    };
    const fs::path rt = "/tmp/runtime";
    const std::vector<Case> cases = {
        {"another account's 0700 folder",
         [&] { return mkdir(rt.c_str(), 0700) == 0 && chown(rt.c_str(), other, other) == 0 ? rt.string() : ""; },
         tmp_fallback},
        {"the user's folder open to others", [&] { return mkdir(rt.c_str(), 0755) == 0 ? rt.string() : ""; },
         tmp_fallback},
        {"a file",
         [&] {
             int fd = ::open(rt.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
             ::close(fd);
             return fd >= 0 ? rt.string() : "";
         },
         tmp_fallback},
        {"a link to a private folder",
         [&] { return mkdir("/tmp/real", 0700) == 0 && symlink("/tmp/real", rt.c_str()) == 0 ? rt.string() : ""; },
         tmp_fallback},
        {"none set, the temporary folder's name another account's, a deep home",
         [&] {
             return mkdir(tmp_fallback.c_str(), 0700) == 0 && chown(tmp_fallback.c_str(), other, other) == 0
                        ? std::string("unset")
                        : "";
         },
         cache_fallback},
        {"the agent started without one, the second launch with a usable one",
         [&] { return mkdir(rt.c_str(), 0700) == 0 ? std::string("unset") : ""; }, tmp_fallback, rt.string()},
    };
    enum Step { Ok, Prepared, AgentReady, GuardInPlace, SecondHandedOver, Received };
    const char* failed_at[] = {"",
                               "prepare",
                               "the agent took no guard",
                               "the guard's socket is not in the fall-back folder",
                               "the second launch was not handed over",
                               "the agent did not receive the second launch"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int code = with_private_tmp([&]() -> int {
            std::string runtime = c.prepare();
            if (runtime.empty()) return Prepared;
            if (runtime == "unset")
                unsetenv("XDG_RUNTIME_DIR");
            else
                setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            setenv("HOME", deep_home.c_str(), 1);
            unsetenv("XDG_CACHE_HOME");
            Pipes p;
            Reap agent{start_default_agent(p.out[1], p.ready[1])};
            ::close(p.out[1]);
            ::close(p.ready[1]);
            char r;
            if (read(p.ready[0], &r, 1) != 1) return AgentReady;
            // Looked at while the agent runs: it removes its socket as it ends.
            struct stat st {};
            if (lstat((c.guard_dir / (std::string(kId) + "-sim")).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
                return GuardInPlace;
            if (!c.second_runtime.empty()) setenv("XDG_RUNTIME_DIR", c.second_runtime.c_str(), 1);
            SingleInstance::Outcome outcome;
            SingleInstanceOptions opt;
            opt.retry_for = std::chrono::milliseconds(2000);
            auto second = SingleInstance::acquire(kId, {"/w", {"/p", "mvr://x/y"}}, outcome, opt);
            if (outcome != SingleInstance::Outcome::HandedOver) return SecondHandedOver;
            if (decode_hand_over(read_all(p.out[0])).args != std::vector<std::string>{"/p", "mvr://x/y"})
                return Received;
            return Ok;
        });
        if (code == 77) MVR_SKIP_PRIVILEGED("no mount namespace for a /tmp of the test's own");
        EXPECT_EQ(code, Ok) << (code >= 0 && code <= Received ? failed_at[code] : "the child ended abnormally");
    }
}

}  // namespace
}  // namespace mvr::platform
