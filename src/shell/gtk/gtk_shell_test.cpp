// The real window on the test display, made from a window record of its own and showing a
// page of its own: the window follows its record, and no address outside the program's
// content is ever shown in it or opened unless the user clicked it.
#include "shell/gtk/gtk_shell.h"

#include "shell/gtk/test_window.h"
#include "shell/test_host.h"
#include "support/shell_text.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace mvr::shell {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using test::pump_until;

// Every step runs by itself; the top-frame move to about:blank comes last, since a page
// that left would run no later step.
const char* kPage = R"(<!doctype html><html><head><title>pagina</title></head><body style="margin:0">
<a href="https://outside.invalid/clicked" style="display:block;width:300px;height:150px">fuori</a>
<iframe src="https://outside.invalid/frame"></iframe>
<iframe src="http://outside.invalid/frame-http"></iframe>
<iframe src="about:blank#sub"></iframe>
<script>
const steps = [
  () => window.open("https://outside.invalid/popup"),
  () => { location.href = "data:text/html,elsewhere"; },
  () => { location.href = "https://outside.invalid/script"; },
  () => { location.href = "about:blank"; },
  () => { document.title = "fatto"; },
];
steps.forEach((s, i) => setTimeout(s, 300 * (i + 1)));
</script></body></html>)";

// The desktop's handler for web addresses is a script that writes down what it was given.
void install_browser(const fs::path& home, const fs::path& marker) {
    fs::create_directories(home / "data/applications");
    fs::create_directories(home / "config");
    std::ofstream(home / "data/applications/mvr-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Browser\nExec=/bin/sh -c 'echo \"$0\" >> " << marker.string()
        << "' %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(home / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=mvr-test-browser.desktop\n"
           "x-scheme-handler/https=mvr-test-browser.desktop\n";
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
}

TEST(GtkShell, TheWindowFollowsItsRecordAndNeverLeavesItsContent) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    test::TempDir home("mvr-gtk-shell");
    fs::path marker = home / "opened.txt";
    install_browser(home.path(), marker);
    test::TempDir logdir("mvr-gtk-shell-log");
    test::LogCapture cap(logdir.path());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    WindowSpec spec = test::main_window_spec("Prova finestra", 520, 360);
    spec.min_width = 410;
    spec.min_height = 290;
    spec.decorations = false;
    spec.skip_taskbar = true;
    spec.always_on_top = true;
    spec.maximizable = false;
    spec.closable = false;
    test::OnePageContent content(kPage, spec);
    GtkShell shell(content);
    shell.create_window();

    // The window, as the record says.
    std::string id;
    ASSERT_TRUE(pump_until(
        [&] {
            id = test::command_output("xdotool search --onlyvisible --pid " + std::to_string(getpid()) +
                                      " --name '^Prova finestra$' 2>/dev/null | head -1");
            id.erase(id.find_last_not_of('\n') + 1);
            return !id.empty();
        },
        seconds(30)));
    pump_until([] { return false; }, milliseconds(300));
    EXPECT_NE(test::command_output("xdotool getwindowgeometry " + id).find("Geometry: 520x360"), std::string::npos);
    std::string props = test::command_output("xprop -id " + id);
    EXPECT_NE(props.find("program specified minimum size: 410 by 290"), std::string::npos) << props;
    EXPECT_EQ(props.find("program specified maximum size"), std::string::npos) << props;  // resizable
    EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
    // Motif hints: flags, functions, decorations. No frame; the functions are "all but"
    // maximise (16) and close (32), minimise (8) stays.
    unsigned flags = 0, functions = 0, decorations = 99;
    auto at = props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = ");
    ASSERT_NE(at, std::string::npos) << props;
    ASSERT_EQ(std::sscanf(props.c_str() + at, "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = %x, %x, %x", &flags, &functions,
                          &decorations),
              3);
    EXPECT_EQ(decorations, 0u);
    EXPECT_EQ(functions & (1u | 8u | 16u | 32u), 1u | 16u | 32u);

    // The page's own moves and frames: the page stays, nothing is opened.
    ASSERT_TRUE(pump_until([&] { return cap.contains("titolo della pagina: fatto"); }, seconds(30))) << cap.text();
    pump_until([] { return false; }, milliseconds(1500));
    std::string log = cap.text();
    EXPECT_NE(log.find("pagina caricata: fetchwell://localhost/index.html\n"), std::string::npos) << log;
    size_t loads = 0;
    for (size_t p = log.find("pagina caricata: "); p != std::string::npos; p = log.find("pagina caricata: ", p + 1))
        ++loads;
    EXPECT_EQ(loads, 1u) << log;
    // (WebKit itself stops the unasked pop-up and the top-level data: address.)
    for (const char* refused : {"https://outside.invalid/frame", "http://outside.invalid/frame-http",
                                "https://outside.invalid/script", "about:blank\n"})
        EXPECT_NE(log.find(std::string("navigazione rifiutata: ") + refused), std::string::npos) << refused;
    EXPECT_EQ(test::file_text(marker), "");

    // A link the user clicks opens in the browser; the window stays.
    test::command_output("xdotool mousemove --window " + id + " 60 40 click 1");
    EXPECT_TRUE(pump_until([&] { return test::file_text(marker) == "https://outside.invalid/clicked\n"; }, seconds(20)))
        << test::file_text(marker);
    pump_until([] { return false; }, milliseconds(500));
    EXPECT_EQ(cap.text().find("pagina caricata: ", log.size()), std::string::npos);
}

}  // namespace
}  // namespace mvr::shell
