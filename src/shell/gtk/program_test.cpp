// Starts the built program on the test display: the window shows the embedded page, a second
// launch with a link hands over to the first and ends with exit code 0, and the tray menu
// pauses polling and quits.
#include "build_settings.h"
#include "platform/single_instance.h"
#include "support/shell_text.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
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

// The environment of an agent whose home, settings and runtime folder lie in `home`.
Env agent_env(const fs::path& home, const std::vector<std::pair<std::string, std::string>>& extra) {
    fs::path runtime = home / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::pair<std::string, std::string>> vars = {{"HOME", home.string()},
                                                             {"XDG_CONFIG_HOME", (home / "config").string()},
                                                             {"XDG_DATA_HOME", (home / "data").string()},
                                                             {"XDG_RUNTIME_DIR", runtime.string()},
                                                             {"NO_COLOR", "1"}};
    vars.insert(vars.end(), extra.begin(), extra.end());
    return Env(vars);
}

// Ends an agent that a failed check left running.
struct KillOnExit {
    pid_t pid;
    ~KillOnExit() {
        if (waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Starts the program; its standard error goes to `err` when one is given.
pid_t start(const std::vector<std::string>& args, Env& env, const fs::path& err = {}) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!err.empty()) posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, MVR_PROGRAM, &actions, nullptr, argv.data(), env.ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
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

// What the program itself wrote to its standard error: the web view's own process shares it, and
// its warnings about the test desktop (no accessibility bus) come and go with the timing.
std::string own_errors(const fs::path& err) {
    std::istringstream in(mvr::test::file_text(err));
    std::string out, line;
    while (std::getline(in, line))
        if (!line.empty() && line.rfind("** (WebKit", 0) != 0) out += line + "\n";
    return out;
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

// The first visible window that a search finds, waiting for it; empty when none came.
std::string find_window(const std::string& search, seconds limit) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        std::string id = mvr::test::command_output("xdotool search --onlyvisible " + search + " 2>/dev/null | head -1");
        id.erase(id.find_last_not_of("\n") + 1);
        if (!id.empty()) return id;
        std::this_thread::sleep_for(milliseconds(100));
    }
    return {};
}

// The XEmbed tray icon of the test display's tray host (the test services always start
// one): its menu pauses polling, then quits.
void tray_pauses_and_quits(const fs::path& home, pid_t agent) {
    ASSERT_TRUE(wait_for_log(home, "DEBUG mvr_fetchwell_lib: icona tray: XEmbed", seconds(60))) << logs_of(home);
    std::string icon = find_window("--class '^main-tray$'", seconds(10));
    ASSERT_FALSE(icon.empty()) << "no tray icon on the tray host";
    // Left click, the third item: pause.
    mvr::test::command_output("xdotool mousemove --window " + icon + " 8 8 click 1 sleep 1 key Down Down Down Return");
    EXPECT_TRUE(wait_for_log(home, "INFO mvr_fetchwell_lib: polling sospeso\n", seconds(20))) << logs_of(home);
    // Right click, the last item: quit, with exit code 0.
    mvr::test::command_output("xdotool mousemove --window " + icon + " 8 8 click 3 sleep 1 key Up Return");
    EXPECT_EQ(wait_exit(agent, seconds(30)), 0);
}

TEST(Program, ShowsTheEmbeddedPageTakesASecondLaunchAndQuitsFromTheTray) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    mvr::test::TempDir home("mvr-program");
    Env env = agent_env(home.path(), {{"MVR_LOG", "debug"}});

    // A link given to a first launch is dropped.
    pid_t first = start({MVR_PROGRAM, "mvr://force-sync/FIRST"}, env);
    ASSERT_GT(first, 0);
    KillOnExit stop{first};

    ASSERT_TRUE(wait_for_log(home.path(), "INFO mvr_fetchwell_lib: MVR Fetchwell avviato (auth + polling + download)\n",
                             seconds(60)))
        << logs_of(home.path());
    ASSERT_TRUE(wait_for_log(
        home.path(), "DEBUG mvr_fetchwell_lib: pagina caricata: fetchwell://localhost/index.html\n", seconds(60)))
        << logs_of(home.path());
    EXPECT_TRUE(wait_for_log(home.path(), "DEBUG mvr_fetchwell_lib: titolo della pagina: ", seconds(30)));
#ifdef MVR_WEB_EMBEDDED
    // The web interface runs and reaches the bridge: it asks for the session at start.
    EXPECT_TRUE(
        wait_for_log(home.path(), "DEBUG mvr_fetchwell_lib: comando dalla pagina: restore_session\n", seconds(60)))
        << logs_of(home.path());
#endif
    // The window is mapped after its page has loaded; a loaded machine maps it later.
    std::string windows;
    for (auto end = std::chrono::steady_clock::now() + seconds(60);
         windows.empty() && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(100)))
        windows = mvr::test::command_output("xdotool search --onlyvisible --name '^Mevrano Fetchwell$' 2>/dev/null");
    EXPECT_FALSE(windows.empty()) << "no visible window named Mevrano Fetchwell";
    // The page drawn on the CPU leaves the GL driver out of the program's own process (it
    // would stay there while the window is hidden): no EGL vendor library, no DRI driver.
    std::string maps = mvr::test::file_text("/proc/" + std::to_string(first) + "/maps");
    for (const char* driver : {"/libEGL_", "_dri.so", "/libLLVM"})
        EXPECT_EQ(maps.find(driver), std::string::npos) << driver << " is mapped in the program";

    pid_t second = start({MVR_PROGRAM, "mvr://force-sync/AB12C?tenant=lab1"}, env);
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_exit(second, seconds(30)), 0);
    EXPECT_TRUE(wait_for_log(
        home.path(), "INFO mvr_fetchwell_lib: deep link: force-sync codice=AB12C tenant=Some(\"lab1\")\n", seconds(30)))
        << logs_of(home.path());
    std::string all = logs_of(home.path());
    EXPECT_EQ(all.find("FIRST"), std::string::npos);
    // One agent: the start line was written once.
    size_t n = 0;
    for (size_t p = all.find("MVR Fetchwell avviato"); p != std::string::npos;
         p = all.find("MVR Fetchwell avviato", p + 1))
        ++n;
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
        Env env = agent_env(home.path(), {{"MVR_LOG", "debug"}});
        pid_t agent = start({MVR_PROGRAM}, env);
        ASSERT_GT(agent, 0);
        KillOnExit stop{agent};
        ASSERT_TRUE(wait_for_log(home.path(), "MVR Fetchwell avviato", seconds(60))) << logs_of(home.path());
        ASSERT_EQ(kill(agent, sig), 0);
        EXPECT_EQ(wait_exit(agent, seconds(30)), 0);
        std::string log = logs_of(home.path());
        EXPECT_NE(log.find("MVR Fetchwell avviato"), std::string::npos);
        EXPECT_TRUE(!log.empty() && log.back() == '\n') << "the last log line is cut";
    }
}

// The visible window of the program's message box with the role, waiting for it.
std::string message_box(pid_t agent, const std::string& role, seconds limit) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        std::istringstream ids(mvr::test::command_output("xdotool search --onlyvisible --pid " + std::to_string(agent) +
                                                         " --name . 2>/dev/null"));
        for (std::string id; std::getline(ids, id);)
            if (mvr::test::command_output("xprop -id " + id + " WM_WINDOW_ROLE").find("\"" + role + "\"") !=
                std::string::npos)
                return id;
        std::this_thread::sleep_for(milliseconds(100));
    }
    return {};
}

// The visible window of the start-failure message box (told by its role), waiting for it.
std::string start_failure_box(pid_t agent, seconds limit) { return message_box(agent, "mvr-start-failure", limit); }

// How many windows of `agent` are shown, as "N\n". The box was seen already, so a count of
// none is a listing that failed; on the shared test display, where other tests' windows come
// and go while xdotool walks it, a listing has come back empty under load. It is asked again.
std::string shown_window_count(pid_t agent) {
    std::string count;
    for (int tries = 0; tries < 20; ++tries) {
        count = mvr::test::command_output("xdotool search --onlyvisible --pid " + std::to_string(agent) +
                                          " 2>/dev/null | wc -l");
        if (count != "0\n") break;
        std::this_thread::sleep_for(milliseconds(100));
    }
    return count;
}

// A start that fails stops with exit code 1 and shows its reason, which names the file, on
// standard error and in a message box that stays until the user closes it.
TEST(Program, AFailedStartShowsItsReasonUntilClosed) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    struct Case {
        const char* name;
        std::function<void(const fs::path& data)> breakage;
        std::string reason;  // relative to the data folder
        std::string box;     // what the box says, in the language of the setting, else the session's
        const char* locale = nullptr;
    };
    sqlite3* holder = nullptr;
    struct Close {
        sqlite3*& db;
        ~Close() { sqlite3_close(db); }
    } close_holder{holder};
    const std::vector<Case> cases = {
        {"random bytes",
         [](const fs::path& data) {
             std::mt19937 gen(7);
             std::string noise(8192, '\0');
             for (char& c : noise) c = static_cast<char>(gen() & 0xff);
             std::ofstream(data / "synced.db", std::ios::binary) << noise;
         },
         "errore database locale: file is not a database: {data}/synced.db",
         "Die lokale Datenbank kann nicht geöffnet werden: {data}/synced.db", "de"},
        {"truncated",
         [](const fs::path& data) {
             sqlite3* db = nullptr;
             sqlite3_open((data / "synced.db").c_str(), &db);
             sqlite3_exec(db, "PRAGMA page_size=4096; CREATE TABLE t(x); INSERT INTO t VALUES(zeroblob(20000));",
                          nullptr, nullptr, nullptr);
             sqlite3_close(db);
             fs::resize_file(data / "synced.db", 6000);
         },
         "errore database locale: database disk image is malformed: {data}/synced.db",
         "Impossible d'ouvrir la base de données locale : {data}/synced.db", "fr"},
        {"a folder", [](const fs::path& data) { fs::create_directories(data / "synced.db"); },
         "errore database locale: unable to open database file: {data}/synced.db",
         "The local database cannot be opened: {data}/synced.db"},
        {"locked by another process",
         [&holder](const fs::path& data) {
             sqlite3_open((data / "synced.db").c_str(), &holder);
             ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES(1);", nullptr,
                                    nullptr, nullptr),
                       SQLITE_OK);
         },
         "errore database locale: database is locked: {data}/synced.db",
         "The local database cannot be opened: {data}/synced.db"},
        {"root folder is a file",
         [](const fs::path& data) {
             fs::remove_all(data.parent_path());
             std::ofstream(data.parent_path()) << "not a folder";
         },
         "errore filesystem: Not a directory (os error 20): {data}", "The data folder cannot be used: {data}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mvr::test::TempDir home("mvr-start-fails");
        fs::path data = home.path() / "Mevrano" / ".mvr";
        fs::create_directories(data);
        if (c.locale)
            std::ofstream(data / "config.json")
                << R"({"root_dir":")" << (home.path() / "Mevrano").string()
                << R"(","poll_interval_min":5,"download_kinds":["stl"],"notifications":true,"sync_window_days":30,)"
                << R"("autostart":false,"retention_months":0,"locale":")" << c.locale
                << R"(","tray_hint_shown":false,"config_version":1})";
        c.breakage(data);
        Env env = agent_env(home.path(), {{"LANGUAGE", "en"}, {"MVR_LOG", "debug"}});
        fs::path err = home.path() / "stderr.txt";
        pid_t agent = start({MVR_PROGRAM}, env, err);
        ASSERT_GT(agent, 0);
        KillOnExit stop{agent};

        std::string box = start_failure_box(agent, seconds(60));
        ASSERT_FALSE(box.empty()) << "no message box; stderr: " << mvr::test::file_text(err);
        std::string reason = c.reason;
        reason.replace(reason.find("{data}"), 6, data.string());
        EXPECT_EQ(own_errors(err), "mvr-fetchwell: " + reason + "\n");
        // The log keeps the reason in Italian; the box says what failed in the user's language.
        if (fs::is_directory(data)) {
            std::string box_text = c.box;
            box_text.replace(box_text.find("{data}"), 6, data.string());
            std::string log = logs_of(home.path());
            EXPECT_NE(log.find("ERROR mvr_fetchwell_lib: avvio fallito: " + reason + "\n"), std::string::npos) << log;
            EXPECT_NE(log.find("mvr_fetchwell_lib: finestra di avvio fallito: " + box_text + "\n"), std::string::npos)
                << log;
        }
        // Only the message box is left on the screen, and the program waits for it.
        EXPECT_EQ(shown_window_count(agent), "1\n");
        std::this_thread::sleep_for(milliseconds(500));
        EXPECT_EQ(waitpid(agent, nullptr, WNOHANG), 0);

        EXPECT_EQ(mvr::test::command_output("xdotool getwindowname " + box), "Mevrano Fetchwell\n");
        // The display has no window manager: the test asks the box to close as one would.
        mvr::test::command_output(std::string(MVR_XCLOSE) + " " + box);
        EXPECT_EQ(wait_exit(agent, seconds(20)), 1);
        sqlite3_close(holder);
        holder = nullptr;
    }
}

// A session bus that takes connections and never answers, as a broken desktop session's.
struct SilentBus {
    fs::path path;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::vector<int> taken;
    std::thread acceptor;
    explicit SilentBus(const fs::path& p) : path(p) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) return;
        acceptor = std::thread([this] {
            while (!stop) {
                pollfd pfd{fd, POLLIN, 0};
                if (poll(&pfd, 1, 100) <= 0) continue;
                int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (c >= 0) taken.push_back(c);  // held open, never read, never answered
            }
        });
    }
    ~SilentBus() {
        stop = true;
        if (acceptor.joinable()) acceptor.join();
        for (int c : taken) ::close(c);
        if (fd >= 0) ::close(fd);
    }
    std::string address() const { return "unix:path=" + path.string(); }
};

// Against a session bus that never answers, the program starts anyway within a bound: it
// says why in its log, falls back to the XEmbed tray and tells the user in a message box what
// it cannot do; a second launch is still handed over, and the session's end still ends it.
TEST(Program, StartsWithoutASessionBusThatNeverAnswers) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    mvr::test::TempDir home("mvr-silent-bus");
    SilentBus bus(home.path() / "bus");
    ASSERT_TRUE(bus.acceptor.joinable());
    Env env =
        agent_env(home.path(), {{"MVR_LOG", "debug"}, {"LANGUAGE", "en"}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    pid_t agent = start({MVR_PROGRAM}, env);
    ASSERT_GT(agent, 0);
    KillOnExit stop{agent};

    EXPECT_TRUE(wait_for_log(
        home.path(), "bus di sessione non disponibile, avvio senza: nessuna risposta entro 5000 ms", seconds(60)))
        << logs_of(home.path());
    ASSERT_TRUE(wait_for_log(home.path(), "MVR Fetchwell avviato", seconds(60))) << logs_of(home.path());
    EXPECT_TRUE(wait_for_log(home.path(), "icona tray: XEmbed", seconds(10))) << logs_of(home.path());
    std::string box = message_box(agent, "mvr-no-session-bus", seconds(30));
    ASSERT_FALSE(box.empty()) << "no message box about the session bus";
    // Its parent is the main window, so that a window manager keeps it above that window.
    std::string parent = mvr::test::command_output("xprop -id " + box + " WM_TRANSIENT_FOR");
    auto hash = parent.find("# ");
    ASSERT_NE(hash, std::string::npos) << parent;
    std::string parent_id = parent.substr(hash + 2);
    parent_id.erase(parent_id.find_last_not_of("\n") + 1);
    EXPECT_NE(mvr::test::command_output("xprop -id " + parent_id + " WM_CLASS")
                  .find(std::string("\"") + mvr::build::kAppIdentifier + "\""),
              std::string::npos)
        << parent;
    // The box does not hold the program: a second launch is taken while it is shown.
    pid_t second = start({MVR_PROGRAM, "mvr://force-sync/AB12C?tenant=lab1"}, env);
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_exit(second, seconds(30)), 0);
    EXPECT_TRUE(wait_for_log(home.path(), "deep link: force-sync codice=AB12C", seconds(30))) << logs_of(home.path());
    ASSERT_EQ(kill(agent, SIGTERM), 0);
    EXPECT_EQ(wait_exit(agent, seconds(30)), 0);
}

// The running agent takes a launch but its main loop never acts on it: the launch says so on
// standard error and in a message box, in the user's language, and ends with a failure
// instead of a silent exit code 0.
TEST(Program, ALaunchTheStuckAgentDoesNotServeSaysSo) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    mvr::test::TempDir home("mvr-stuck-agent");
    Env env = agent_env(home.path(), {{"LANGUAGE", "en"}});
    // The stuck agent: this test process holds the guard and listens, and its main loop never runs.
    mvr::platform::SingleInstance::Outcome outcome;
    mvr::platform::SingleInstanceOptions opt;
    opt.runtime_dir = home.path() / "runtime";
    auto stuck = mvr::platform::SingleInstance::acquire(mvr::build::kAppIdentifier, {"/", {"/p"}}, outcome, opt);
    ASSERT_EQ(outcome, mvr::platform::SingleInstance::Outcome::First);
    stuck->listen([](const mvr::platform::Launch&) {});

    fs::path err = home.path() / "stderr.txt";
    pid_t launch = start({MVR_PROGRAM, "mvr://force-sync/AB12C"}, env, err);
    ASSERT_GT(launch, 0);
    KillOnExit stop{launch};
    std::string box = start_failure_box(launch, seconds(60));
    ASSERT_FALSE(box.empty()) << "no message box; stderr: " << mvr::test::file_text(err);
    EXPECT_EQ(own_errors(err),
              "mvr-fetchwell: Mevrano Fetchwell is already running but does not answer. Close it (or end the "
              "mvr-fetchwell process) and start it again.\n");
    mvr::test::command_output(std::string(MVR_XCLOSE) + " " + box);
    EXPECT_EQ(wait_exit(launch, seconds(20)), 3);
}

}  // namespace
