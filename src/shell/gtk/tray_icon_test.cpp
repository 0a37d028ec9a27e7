// The tray image and the window icon of the built program, seen from outside: a watcher of
// our own on a private session bus takes the program's StatusNotifierItem and reads the image
// it names; the window's icons are read from the test display.
#include "build_settings.h"
#include "shell/texts.h"
#include "support/shell_text.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono;

// A session bus of this test alone, so that no other test's program sees our watcher.
struct PrivateBus {
    std::string address;
    pid_t pid = -1;
    PrivateBus() {
        std::istringstream out(
            mvr::test::command_output("dbus-daemon --session --fork --print-address=1 --print-pid=1"));
        std::string pid_text;
        std::getline(out, address);
        std::getline(out, pid_text);
        if (!pid_text.empty()) pid = std::stoi(pid_text);
    }
    ~PrivateBus() {
        if (pid > 0) kill(pid, SIGTERM);
    }
    // The socket's path in "unix:path=...,guid=...".
    fs::path socket() const {
        auto at = address.find("path=");
        if (at == std::string::npos) return {};
        return address.substr(at + 5, address.find(',', at) - at - 5);
    }
};

const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "</interface></node>";

// The tray host's side: owns the watcher name and keeps the items that register.
struct Watcher {
    GDBusConnection* bus = nullptr;
    std::vector<std::pair<std::string, std::string>> items;  // sender, object path

    explicit Watcher(const std::string& address) {
        bus =
            g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        if (!bus) return;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* call, gpointer self) {
                const gchar* arg = nullptr;
                g_variant_get(params, "(&s)", &arg);
                if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0)
                    static_cast<Watcher*>(self)->items.emplace_back(sender, arg);
                g_dbus_method_invocation_return_value(call, nullptr);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
               gpointer) -> GVariant* {
                if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
                if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
                return g_variant_new_strv(nullptr, 0);
            },
            nullptr,
            {}};
        g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                          nullptr);
        g_dbus_node_info_unref(info);
        GVariant* r =
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r) g_variant_unref(r);
    }
    ~Watcher() {
        if (bus) g_object_unref(bus);
    }
    void pump() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    // The IconName of the first item that registered.
    std::string icon_name() {
        if (items.empty()) return "";
        GVariant* r = g_dbus_connection_call_sync(
            bus, items[0].first.c_str(), items[0].second.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconName"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!r) return "";
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        std::string name = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
        g_variant_unref(v);
        g_variant_unref(r);
        return name;
    }
    // The number of entries in the first item's menu, as the host reads it (-1: no menu).
    int menu_entries() {
        if (items.empty()) return -1;
        GVariant* r = g_dbus_connection_call_sync(
            bus, items[0].first.c_str(), items[0].second.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        if (!r) return -1;
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        std::string path = g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(v, nullptr) : "";
        g_variant_unref(v);
        g_variant_unref(r);
        if (path.empty()) return -1;
        const gchar* no_props[] = {nullptr};
        r = g_dbus_connection_call_sync(bus, items[0].first.c_str(), path.c_str(), "com.canonical.dbusmenu",
                                        "GetLayout", g_variant_new("(ii^as)", 0, -1, no_props),
                                        G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                        nullptr);
        if (!r) return -1;
        GVariant* layout = g_variant_get_child_value(r, 1);
        GVariant* children = g_variant_get_child_value(layout, 2);
        int n = static_cast<int>(g_variant_n_children(children));
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(r);
        return n;
    }
};

// The built program. Given paths under /tmp, it runs in a mount namespace of its own with a
// fresh /tmp that holds only those (bound in at the same paths): without a runtime folder its
// single-instance guard lies in /tmp, where it would meet the agent of any other run on the
// machine. Given a processor, it runs on that one alone.
struct Program {
    pid_t pid = -1;
    bool isolated = true;  // false: no namespace could be made
    Program(const std::vector<std::pair<std::string, std::string>>& set, const std::vector<std::string>& unset,
            const std::vector<fs::path>& keep_of_tmp = {}, int cpu = -1) {
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            bool drop = false;
            for (const auto& [k, _] : set) drop |= v.rfind(k + "=", 0) == 0;
            for (const auto& k : unset) drop |= v.rfind(k + "=", 0) == 0;
            if (!drop) vars.push_back(v);
        }
        for (const auto& [k, val] : set) vars.push_back(k + "=" + val);
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(MVR_PROGRAM), nullptr};

        // Everything the child does before exec is a plain system call: the test has threads.
        int shared_tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct Bind {
            std::string from, to;
            bool dir;
        };
        std::vector<Bind> binds;
        for (const auto& p : keep_of_tmp) {
            fs::path rel = p.lexically_relative("/tmp");
            if (rel.empty() || *rel.begin() == "..") continue;  // outside /tmp: seen as it is
            binds.push_back(
                {"/proc/self/fd/" + std::to_string(shared_tmp) + "/" + rel.string(), p.string(), fs::is_directory(p)});
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        if (cpu >= 0) CPU_SET(cpu, &one);
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            char failed = 1;
            // The shared /tmp is seen through a descriptor of the new namespace's own copy.
            bool ready =
                keep_of_tmp.empty() ||
                (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 dup3(::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC), shared_tmp, O_CLOEXEC) == shared_tmp &&
                 mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0);
            for (const auto& b : binds) {
                if (!ready) break;
                if (b.dir)
                    ::mkdir(b.to.c_str(), 0700);
                else
                    ::close(::open(b.to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
                ready = mount(b.from.c_str(), b.to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
            }
            if (ready && cpu >= 0) sched_setaffinity(0, sizeof one, &one);
            if (ready) execve(MVR_PROGRAM, argv, envp.data());
            (void)!write(report[1], &failed, 1);
            _exit(127);
        }
        ::close(report[1]);
        if (shared_tmp >= 0) ::close(shared_tmp);
        char failed = 0;
        isolated = pid > 0 && read(report[0], &failed, 1) == 0;  // the exec closed it
        ::close(report[0]);
    }
    ~Program() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    bool running() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
};

// Threads that keep one processor busy while they live: the last one this test may run on.
struct BusyProcessor {
    int cpu = 0;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    explicit BusyProcessor(int n) {
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
            for (int i = 0; i < CPU_SETSIZE; ++i)
                if (CPU_ISSET(i, &allowed)) cpu = i;
        for (int i = 0; i < n; ++i)
            threads.emplace_back([this] {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                pthread_setaffinity_np(pthread_self(), sizeof one, &one);
                while (!stop.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyProcessor() {
        stop = true;
        for (auto& t : threads) t.join();
    }
};

// A runtime folder in `home` that is the user's alone, as the session's is.
fs::path private_runtime(const fs::path& home) {
    fs::path runtime = home / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    return runtime;
}

// The program's environment for a test home and bus, with `extra` beside it.
std::vector<std::pair<std::string, std::string>> program_env(const fs::path& home, const std::string& bus,
                                                             std::pair<std::string, std::string> extra) {
    return {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            std::move(extra),
            {"DBUS_SESSION_BUS_ADDRESS", bus},
            {"NO_AT_BRIDGE", "1"},
            {"MVR_LOG", "debug"},
            {"NO_COLOR", "1"}};
}

std::string logs_of(const fs::path& home) {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "Mevrano" / ".mvr" / "logs", ec))
        all += mvr::test::file_text(e.path());
    return all;
}

template <class F>
bool wait_until(Watcher& w, seconds limit, F done) {
    for (auto end = steady_clock::now() + limit; steady_clock::now() < end;) {
        w.pump();
        if (done()) return true;
        std::this_thread::sleep_for(milliseconds(100));
    }
    return done();
}

// Copies the rendered mark into a hicolor theme under `data`, as an install does.
void install_theme_icons(const fs::path& data) {
    for (int size : {16, 32, 48, 256}) {
        fs::path dir = data / "icons" / "hicolor" / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
        fs::create_directories(dir);
        fs::copy_file(fs::path(MVR_BINARY_DIR) / "icons" / "render" / (std::to_string(size) + ".png"),
                      dir / (std::string(mvr::build::kAppIdentifier) + ".png"));
    }
}

// Another account prepares the fixed name in the shared temporary folder (a link to a file of
// its own, or a folder) while the runtime folder is not set. The program starts anyway, the
// link's target is untouched, and the tray image lies in a folder of the user's own. With the
// icon installed in the theme, the tray and the window take it by name and nothing is written.
TEST(TrayIcon, NeverWritesThroughTheSharedTemporaryFolderAndPrefersTheInstalledIcon) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    struct Case {
        const char* what;
        bool link;
        bool themed;
    } cases[] = {{"a link at the name", true, false},
                 {"a folder at the name", false, false},
                 {"the icon installed", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PrivateBus bus;
        ASSERT_FALSE(bus.address.empty());
        Watcher watcher(bus.address);
        ASSERT_NE(watcher.bus, nullptr);

        mvr::test::TempDir home("mvr-tray-icon");
        fs::path shared = home.path() / "shared-tmp";
        fs::path victim = home.path() / "someone-else.txt";
        fs::create_directories(shared);
        fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
        { std::ofstream(victim) << "their own file\n"; }
        fs::path fixed = shared / (std::string(mvr::build::kAppIdentifier) + "-tray.png");
        if (c.link)
            fs::create_symlink(victim, fixed);
        else
            fs::create_directory(fixed);
        if (c.themed) install_theme_icons(home.path() / "data");

        Program app(program_env(home.path(), bus.address, {"TMPDIR", shared.string()}), {"XDG_RUNTIME_DIR"},
                    {home.path(), bus.socket(), "/tmp/.X11-unix"});
        ASSERT_GT(app.pid, 0);
        if (!app.isolated) GTEST_SKIP() << "no mount namespace for a /tmp of the test's own";
        EXPECT_TRUE(wait_until(watcher, seconds(90), [&] {
            return logs_of(home.path()).find("MVR Fetchwell avviato") != std::string::npos || !app.running();
        }));
        EXPECT_TRUE(app.running()) << logs_of(home.path());
        ASSERT_TRUE(wait_until(watcher, seconds(30), [&] { return !watcher.items.empty(); })) << logs_of(home.path());

        EXPECT_EQ(mvr::test::file_text(victim), "their own file\n");
        if (c.link) {
            EXPECT_TRUE(fs::is_symlink(fixed));
        } else {
            EXPECT_TRUE(fs::is_directory(fixed) && fs::is_empty(fixed));
        }
        std::vector<fs::path> in_shared;
        for (const auto& e : fs::directory_iterator(shared)) in_shared.push_back(e.path());
        EXPECT_EQ(in_shared, std::vector<fs::path>{fixed});

        std::string image = watcher.icon_name();
        if (c.themed) {
            EXPECT_EQ(image, mvr::build::kAppIdentifier);
            // The window's icons come from the theme: sizes besides the built-in 32 px image.
            std::string window;
            for (int i = 0; i < 100 && window.empty(); ++i) {
                window = mvr::test::command_output("xdotool search --all --pid " + std::to_string(app.pid) +
                                                   " --name '^Mevrano Fetchwell$' 2>/dev/null | head -1");
                if (window.empty()) std::this_thread::sleep_for(milliseconds(100));
            }
            ASSERT_FALSE(window.empty());
            window.erase(window.find_last_not_of('\n') + 1);
            std::string icons =
                mvr::test::command_output("xprop -id " + window + " _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)'");
            EXPECT_NE(icons.find("Icon ("), icons.rfind("Icon (")) << icons;
            std::string wm_class = mvr::test::command_output("xprop -id " + window + " WM_CLASS");
            EXPECT_NE(wm_class.find(std::string("\"") + mvr::build::kAppIdentifier + "\", \"" +
                                    mvr::build::kAppIdentifier + "\""),
                      std::string::npos)
                << wm_class;
        } else {
            fs::path png = image;
            ASSERT_TRUE(png.is_absolute()) << image;
            EXPECT_EQ(mvr::test::file_text(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
            struct stat st {};
            ASSERT_EQ(lstat(png.parent_path().c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, geteuid());
            EXPECT_EQ(st.st_mode & 077, 0u) << png;
        }
    }
}

// The tray library looks for the host and for its own bus connection at once; when the host's
// answer came first it made no proxy to it ("g_dbus_proxy_new: assertion ... failed") and never
// registered, which a loaded machine showed now and then. The program starts a few times on one
// processor that busy threads share with it: every start reaches the host, with the whole menu.
TEST(TrayIcon, ReachesTheHostOnABusyProcessor) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    BusyProcessor busy(3);
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        PrivateBus bus;
        ASSERT_FALSE(bus.address.empty());
        Watcher watcher(bus.address);
        ASSERT_NE(watcher.bus, nullptr);
        mvr::test::TempDir home("mvr-tray-busy");
        fs::path runtime = private_runtime(home.path());
        Program app(program_env(home.path(), bus.address, {"XDG_RUNTIME_DIR", runtime.string()}), {}, {}, busy.cpu);
        ASSERT_GT(app.pid, 0);
        wait_until(watcher, seconds(60), [&] { return !watcher.items.empty() || !app.running(); });
        ASSERT_FALSE(watcher.items.empty()) << logs_of(home.path());
        EXPECT_EQ(watcher.menu_entries(), static_cast<int>(mvr::shell::tray_menu().size())) << logs_of(home.path());
    }
}

// The tray library looks for the host and for its own bus connection at once; when the host's
// answer comes first it makes no proxy to it and never registers. Here that order is made on
// purpose (the library's first bus connection is handed to it late): the program finds the
// host on the bus without its indicator there, makes the indicator again, and that one is taken.
TEST(TrayIcon, IsMadeAgainWhenItLosesItsRaceWithTheHost) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    Watcher watcher(bus.address);
    ASSERT_NE(watcher.bus, nullptr);
    mvr::test::TempDir home("mvr-tray-late");
    fs::path runtime = private_runtime(home.path());
    auto env = program_env(home.path(), bus.address, {"XDG_RUNTIME_DIR", runtime.string()});
    env.emplace_back("LD_PRELOAD", MVR_LATE_INDICATOR_BUS);
    // A sanitizer build's runtime would otherwise insist on coming first.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    Program app(env, {});
    ASSERT_GT(app.pid, 0);
    wait_until(watcher, seconds(60), [&] { return !watcher.items.empty() || !app.running(); });
    ASSERT_FALSE(watcher.items.empty()) << logs_of(home.path());
    // The race was lost, and the item the host has is the one made again.
    EXPECT_NE(logs_of(home.path()).find("icona tray: host StatusNotifierItem non raggiunto, nuovo tentativo (1)"),
              std::string::npos)
        << logs_of(home.path());
    EXPECT_EQ(watcher.items.size(), 1u);
    EXPECT_EQ(watcher.menu_entries(), static_cast<int>(mvr::shell::tray_menu().size())) << logs_of(home.path());
}

}  // namespace
