// The sync engine's desktop notices through the real notifier (the engine's host notifier
// over the GTK shell's notification service) on a private D-Bus session that has no
// notification service: the failure reaches the engine and is logged.
#include "session/notifications.h"
#include "shell/app_engine.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/texts.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <libnotify/notify.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

extern char** environ;

namespace mvr::shell {
namespace {
namespace fs = std::filesystem;

// Content that serves only 404s, refuses no page call and has no window. It is just enough to
// build a GtkShell without a page.
class NoContent final : public AppContent {
public:
    Served serve(std::string_view) const override { return {404, "text/plain", {}, ""}; }
    std::optional<std::string> check(std::string_view, std::string_view, std::string_view) const override {
        return std::nullopt;
    }
    std::optional<WindowSpec> window() const override { return std::nullopt; }
    Icon icon() const override { return {}; }
    std::string version() const override { return "0.0.0"; }
};

// A session bus of its own with no service to start: nothing answers for notifications.
class EmptyBus {
public:
    // Writes a session bus config that listens on a unix socket inside dir and allows everything.
    // It then runs dbus-daemon with that config in the foreground.
    explicit EmptyBus(const fs::path& dir) {
        fs::path conf = dir / "bus.conf";
        std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:dir="
                            << dir.string()
                            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                               "<allow own=\"*\"/></policy></busconfig>\n";
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // In the child, descriptor 3 is the pipe's write end, so --print-address=3 sends the bus
        // address into the pipe.
        posix_spawn_file_actions_adddup2(&fa, out[1], 3);
        std::string conf_arg = "--config-file=" + conf.string();
        const char* argv[] = {"dbus-daemon", conf_arg.c_str(), "--nofork", "--print-address=3", nullptr};
        // On a spawn failure pid_ is set to -1. That skips the read below and the kill in the
        // destructor, and leaves the address empty.
        if (posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        // Closing the parent's write end lets read return end-of-file if the daemon exits without
        // printing. The address is taken up to its first newline.
        char c;
        while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
        ::close(out[0]);
    }
    // Terminates the daemon and waits for it, so no bus process outlives the test.
    ~EmptyBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
    std::string address_;
};

TEST(DesktopNotices, FailureOfTheRealNoticeIsLogged) {
    test::TempDir dir("mvr-notices");
    EmptyBus bus(dir.path());
    // An empty address means dbus-daemon did not start or printed nothing.
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    // Before anything in this process reaches the session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    // Initialized only after setenv, so libnotify reaches the empty bus rather than the desktop's.
    ASSERT_TRUE(notify_init(kProductName));

    NoContent content;
    GtkShell shell(content);
    auto state = build_app_state(dir / "home");
    ASSERT_TRUE(state.ok()) << app_error_message(state.error());
    AppEngine engine(std::move(state).value(), shell);
    AppHandle app = engine.handle();

    test::LogCapture logs;
    // Each call sends a notice that no service answers. The test expects exactly one warning per
    // notice, and the notification service's name somewhere in the captured log.
    notify_new_files(app, 2);
    report_collisions(app, {CollisionItem{"a.stl", "/r/a.stl"}});
    EXPECT_EQ(logs.count("warning mvr_fetchwell_lib: notifica fallita: "), 1u);
    EXPECT_EQ(logs.count("warning mvr_fetchwell_lib: notifica conflitto fallita: "), 1u);
    EXPECT_TRUE(logs.has("org.freedesktop.Notifications")) << testing::PrintToString(logs.lines());
    notify_uninit();
}

}  // namespace
}  // namespace mvr::shell
