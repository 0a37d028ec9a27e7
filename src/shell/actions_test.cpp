/*
 * Tests the tray menu handler, the close-to-tray hint and the start-with-session entry against an
 * in-memory engine and a recording host. Each test acts through the public functions in actions.h,
 * then checks the host's recorded entries (window calls, emitted events, notices, opened paths),
 * the engine's state and the captured log text. The autostart test writes to a temporary config
 * home chosen through the environment.
 */
#include "shell/actions.h"

#include "shell/test_host.h"
#include "shell/texts.h"
#include "support/memory_engine.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace mvr::shell {
namespace {
namespace fs = std::filesystem;
using Entries = std::vector<std::string>;

// Member order matters: the temporary folders are built before the log capture and the engine that
// use their paths, and they are destroyed after them.
struct Tray {
    test::TempDir dir;
    test::TempDir logdir;
    test::LogCapture cap{logdir.path()};
    test::RecordingHost host;
    MemoryEngine engine{dir.path() / "data", (dir.path() / "root" / "Mevrano").string()};
    void click(const std::string& id) { on_tray_menu_event(host, engine, id); }
};

// Items without an id are separators and show as "-". The labels are checked for a plain tag, an
// unknown tag, a tag with a region in mixed case and an empty tag, so each of these resolves to
// some language.
TEST(TrayMenu, ItemsInOrderWithLabelsOfTheStartLanguage) {
    const auto& menu = tray_menu();
    std::vector<std::string> ids;
    for (const auto& i : menu) ids.push_back(i.id ? i.id : "-");
    EXPECT_EQ(ids,
              (Entries{"show", "open_folder", "toggle_polling", "open_settings", "update_app", "logout", "-", "quit"}));
    EXPECT_STREQ(tray_label(menu[2], lang_of(std::string("de"))), "Synchronisierung anhalten / fortsetzen");
    EXPECT_STREQ(tray_label(menu[7], lang_of(std::string("qaa-BR"))), "Quit");
    EXPECT_STREQ(tray_label(menu[5], lang_of(std::string("IT-it"))), "Logout");
    EXPECT_STREQ(tray_label(menu[0], lang_of(std::string(""))), "Show window");
}

// Each click flips the engine's paused flag and emits polling:changed with the new state, true and
// then false. The log must hold the pause line before the resume line.
TEST(TrayMenu, ToggleTwiceLogsAndSendsEachState) {
    Tray t;
    t.click("toggle_polling");
    EXPECT_TRUE(t.engine.paused());
    t.click("toggle_polling");
    EXPECT_FALSE(t.engine.paused());
    EXPECT_EQ(t.host.entries(), (Entries{"emit polling:changed true", "emit polling:changed false"}));
    std::string log = t.cap.text();
    auto a = log.find("mvr_fetchwell_lib: polling sospeso\n"), b = log.find("mvr_fetchwell_lib: polling ripreso\n");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_LT(a, b);
}

// open_settings shows the window before it emits its event, which is why "show" is recorded twice.
// Logout with nobody signed in still shows the window, emits its event and asks the engine to sign
// out once.
TEST(TrayMenu, WindowSettingsAndLogout) {
    Tray t;
    t.click("show");
    t.click("open_settings");
    EXPECT_EQ(t.host.entries(), (Entries{"show", "show", "emit tray:open-settings null"}));
    t.host.log.clear();
    t.click("logout");  // nobody signed in: window and event all the same
    EXPECT_EQ(t.host.entries(), (Entries{"show", "emit tray:logout null"}));
    EXPECT_EQ(t.engine.sign_outs(), 1);
}

// The root folder does not exist until the first click, which creates it before asking the host to
// open it. With fail_open set, the warning reaches the log only after wait(), once the host's
// pending work has run.
TEST(TrayMenu, OpenFolderCreatesTheRootFirstAndLogsOpenerFailures) {
    Tray t;
    fs::path root = t.engine.root_dir();
    t.click("open_folder");
    EXPECT_EQ(t.host.entries(), (Entries{"open " + root.string()}));
    EXPECT_TRUE(fs::is_directory(root));
    t.host.fail_open = true;
    t.click("open_folder");
    t.host.wait();
    EXPECT_TRUE(t.cap.contains(" WARN mvr_fetchwell_lib: apri cartella fallito: no handler\n"));
}

// The unknown id is logged with its newline escaped, so the debug entry stays on one line. The
// recording host ends quit by throwing QuitCalled, which carries the exit code.
TEST(TrayMenu, UnknownItemIsADebugLineAndQuitEndsWithZero) {
    Tray t;
    t.click("bogus\nid");
    EXPECT_TRUE(t.host.entries().empty());
    EXPECT_TRUE(t.cap.contains("DEBUG mvr_fetchwell_lib: voce menu tray non gestita: bogus\\nid\n"));
    try {
        t.click("quit");
        FAIL() << "quit did not end the program";
    } catch (const test::QuitCalled& q) {
        EXPECT_EQ(q.code, 0);
    }
    EXPECT_TRUE(t.cap.contains(" INFO mvr_fetchwell_lib: uscita dal menu tray\n"));
}

// The locale is changed after the engine starts, so the hint must read the current language. The
// second close shows nothing because the hint is taken only once.
TEST(CloseToTray, HintOnceInTheCurrentLanguage) {
    Tray t;
    t.engine.set_locale(std::string("fr"));  // changed after the start: the hint follows it
    on_main_window_close(t.host, t.engine);
    on_main_window_close(t.host, t.engine);
    auto e = t.host.entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0], "notify Mevrano Fetchwell: " + tray_hint_body(Lang::Fr));
    EXPECT_NE(e[0].find("« Quitter »"), std::string::npos);
    EXPECT_TRUE(t.engine.hint_shown());
    EXPECT_NE(tray_hint_body(Lang::En).find("\"Quit\""), std::string::npos);
    EXPECT_NE(tray_hint_body(Lang::De).find("„Beenden“"), std::string::npos);
}

// XDG_CONFIG_HOME sends the entry into the temporary home. The first removal succeeds silently;
// the second finds no file and warns with "(false)" in its text. setenv changes the whole process,
// so both variables are unset at the end.
TEST(Autostart, OffWithoutEntryWarnsWithFalse) {
    test::TempDir home;
    test::TempDir logdir;
    test::LogCapture cap(logdir.path());
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    // The test program lies in no installed folder: asked to, by its environment.
    setenv(kDesktopEntriesVariable, "1", 1);
    apply_autostart(true);
    EXPECT_TRUE(fs::exists(home.path() / "config" / "autostart" / "Mevrano Fetchwell.desktop"));
    apply_autostart(false);
    EXPECT_FALSE(fs::exists(home.path() / "config" / "autostart" / "Mevrano Fetchwell.desktop"));
    EXPECT_FALSE(cap.contains("autostart ("));
    apply_autostart(false);
    EXPECT_TRUE(cap.contains(" WARN mvr_fetchwell_lib: autostart (false) non applicato: "));
    unsetenv(kDesktopEntriesVariable);
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace mvr::shell
