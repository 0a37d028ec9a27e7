// Starts the built program on the test display: the window shows the embedded page, a second
// launch with a link hands over to the first and ends with exit code 0, and the tray menu
// pauses polling and quits.
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono;

struct Env {
    std::vector<std::string> vars;
    std::vector<char*> ptrs;
    explicit Env(const std::vector<std::pair<std::string, std::string>>& set) {
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            bool replaced = false;
            for (const auto& [k, _] : set) replaced |= v.rfind(k + "=", 0) == 0;
            if (!replaced) vars.push_back(v);
        }
        for (const auto& [k, val] : set) vars.push_back(k + "=" + val);
        for (auto& v : vars) ptrs.push_back(v.data());
        ptrs.push_back(nullptr);
    }
    Env(const Env&) = delete;  // ptrs point into vars
};

// The program's surroundings under a temporary home: its own runtime folder, debug logs.
Env agent_env(const fs::path& home) {
    fs::path runtime = home / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    return Env({{"HOME", home.string()},
                {"XDG_CONFIG_HOME", (home / "config").string()},
                {"XDG_DATA_HOME", (home / "data").string()},
                {"XDG_RUNTIME_DIR", runtime.string()},
                {"MVR_LOG", "debug"},
                {"NO_COLOR", "1"}});
}

// Kills a program that a failed test left running.
struct Stop {
    pid_t pid;
    ~Stop() {
        if (waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

pid_t start(const std::vector<std::string>& args, Env& env) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, MVR_PROGRAM, nullptr, nullptr, argv.data(), env.ptrs.data()) != 0) return -1;
    return pid;
}

// Exit status, or -1 when it did not end in time.
int wait_exit(pid_t pid, seconds limit) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return -1;
}

std::string logs_of(const fs::path& home) {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "Mevrano" / ".mvr" / "logs", ec)) {
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
    }
    return all;
}

bool wait_for_log(const fs::path& home, const std::string& text, seconds limit) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        if (logs_of(home).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
}

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// The XEmbed tray icon of the test display's tray host: its menu pauses polling, then quits.
// Skipped where the display has no tray host.
void tray_pauses_and_quits(const fs::path& home, pid_t agent) {
    ASSERT_TRUE(wait_for_log(home, "DEBUG mvr_fetchwell_lib: icona tray: ", seconds(60)));
    if (logs_of(home).find("icona tray: XEmbed") == std::string::npos) return;
    std::string icon;
    for (int i = 0; i < 100 && icon.empty(); ++i) {
        icon = run("xdotool search --onlyvisible --class '^main-tray$' 2>/dev/null | head -1");
        if (icon.empty()) std::this_thread::sleep_for(milliseconds(100));
    }
    if (icon.empty()) return;
    icon.erase(icon.find_last_not_of("\n") + 1);
    // Left click, the third item: pause.
    run("xdotool mousemove --window " + icon + " 8 8 click 1 sleep 1 key Down Down Down Return");
    EXPECT_TRUE(wait_for_log(home, "INFO mvr_fetchwell_lib: polling sospeso\n", seconds(20))) << logs_of(home);
    // Right click, the last item: quit, with exit code 0.
    run("xdotool mousemove --window " + icon + " 8 8 click 3 sleep 1 key Up Return");
    EXPECT_EQ(wait_exit(agent, seconds(30)), 0);
}

TEST(Program, ShowsTheEmbeddedPageTakesASecondLaunchAndQuitsFromTheTray) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    mvr::test::TempDir home("mvr-program");
    Env env = agent_env(home.path());

    // A link given to a first launch is dropped.
    pid_t first = start({MVR_PROGRAM, "mvr://force-sync/FIRST"}, env);
    ASSERT_GT(first, 0);
    Stop stop{first};

    ASSERT_TRUE(wait_for_log(home.path(), "INFO mvr_fetchwell_lib: MVR Fetchwell avviato (auth + polling + download)\n", seconds(60)))
        << logs_of(home.path());
    ASSERT_TRUE(wait_for_log(home.path(), "DEBUG mvr_fetchwell_lib: pagina caricata: fetchwell://localhost/index.html\n", seconds(60)))
        << logs_of(home.path());
    EXPECT_TRUE(wait_for_log(home.path(), "DEBUG mvr_fetchwell_lib: titolo della pagina: ", seconds(30)));
#ifdef MVR_WEB_EMBEDDED
    // The web interface runs and reaches the bridge: it asks for the session at start.
    EXPECT_TRUE(wait_for_log(home.path(), "DEBUG mvr_fetchwell_lib: comando dalla pagina: restore_session\n", seconds(60)))
        << logs_of(home.path());
#endif
    std::string windows = run("xdotool search --onlyvisible --name '^Mevrano Fetchwell$' 2>/dev/null");
    EXPECT_FALSE(windows.empty()) << "no visible window named Mevrano Fetchwell";

    pid_t second = start({MVR_PROGRAM, "mvr://force-sync/AB12C?tenant=lab1"}, env);
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_exit(second, seconds(30)), 0);
    EXPECT_TRUE(wait_for_log(home.path(), "INFO mvr_fetchwell_lib: deep link: force-sync codice=AB12C tenant=Some(\"lab1\")\n",
                             seconds(30)))
        << logs_of(home.path());
    std::string all = logs_of(home.path());
    EXPECT_EQ(all.find("FIRST"), std::string::npos);
    // One agent: the start line was written once.
    size_t n = 0;
    for (size_t p = all.find("MVR Fetchwell avviato"); p != std::string::npos; p = all.find("MVR Fetchwell avviato", p + 1)) ++n;
    EXPECT_EQ(n, 1u);
    int status = 0;
    EXPECT_EQ(waitpid(first, &status, WNOHANG), 0);  // still running

    tray_pauses_and_quits(home.path(), first);
}

// The end of the desktop session (SIGTERM) and an interrupt (SIGINT) end the agent as the
// tray's quit does: exit code 0, its log written out whole.
TEST(Program, TerminationSignalsEndItAsTheTrayQuitDoes) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        mvr::test::TempDir home("mvr-program-signal");
        Env env = agent_env(home.path());
        pid_t agent = start({MVR_PROGRAM}, env);
        ASSERT_GT(agent, 0);
        Stop stop{agent};
        ASSERT_TRUE(wait_for_log(home.path(), "MVR Fetchwell avviato", seconds(60))) << logs_of(home.path());
        ASSERT_EQ(kill(agent, sig), 0);
        EXPECT_EQ(wait_exit(agent, seconds(30)), 0);
        std::string log = logs_of(home.path());
        EXPECT_NE(log.find("MVR Fetchwell avviato"), std::string::npos);
        EXPECT_TRUE(!log.empty() && log.back() == '\n') << "the last log line is cut";
    }
}

}  // namespace

