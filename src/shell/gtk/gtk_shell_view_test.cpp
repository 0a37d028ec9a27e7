// The real window on the test display with a page that listens like the program's own: a
// hidden window keeps no web view (and no WebKit process), and the page a show builds again
// gets back what the program told while nobody looked.
#include "shell/actions.h"
#include "shell/gtk/gtk_shell.h"

#include "shell/gtk/test_window.h"
#include "shell/test_host.h"
#include "support/memory_engine.h"
#include "support/shell_text.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace mvr::shell {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using test::pump_until;

// Asks for the session first and then listens, as the program's page does; every event it
// gets goes into its title. The frame from outside must be refused in every new view.
const char* kPage = R"(<!doctype html><html><head><title>vuota</title></head><body>
<iframe src="https://outside.invalid/frame"></iframe>
<script>
const got = [];
const B = window.__MVR__;
const show = () => { document.title = got.join(" "); };
B.invoke("restore_session").catch(() => {});
const on = (event) => B.invoke("plugin:event|listen", {
  event, target: { kind: "Any" },
  handler: B.transformCallback((e) => { got.push(event + "=" + JSON.stringify(e.payload)); show(); })
});
Promise.all(["alert:collision", "update:available", "mirror:progress", "jobs:updated", "tray:open-settings"].map(on))
  .then(() => { got.push("pronta"); show(); });
</script></body></html>)";

// WebKit's processes among the descendants of a process.
int webkit_processes(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t child; in >> child;) {
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            std::getline(comm, name);
            n += (name.rfind("WebKit", 0) == 0) + webkit_processes(child);
        }
    }
    return n;
}

std::string title_line(const test::LogCapture& cap) {
    std::string log = cap.text();
    auto at = log.rfind("titolo della pagina: ");
    return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST(GtkShellView, AHiddenWindowHasNoWebViewAndTheNextPageGetsBackWhatItMissed) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    test::TempDir home("mvr-gtk-view");
    test::TempDir logdir("mvr-gtk-view-log");
    test::LogCapture cap(logdir.path());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    WindowSpec spec;
    spec.label = "main";
    spec.url = "index.html";
    spec.title = "Prova vista";
    spec.width = 500;
    spec.height = 340;
    test::OnePageContent content(kPage, spec);
    GtkShell shell(content);
    MemoryEngine engine(home.path(), (home / "root").string());
    (void)engine.take_tray_hint();  // no close-to-tray notice in this test
    shell.attach(engine);
    shell.create_window();

    ASSERT_TRUE(pump_until([&] { return cap.contains("titolo della pagina: pronta"); }, seconds(30))) << cap.text();
    EXPECT_GT(webkit_processes(getpid()), 0);

    // The close box hides the window; the view and WebKit's processes go.
    GtkWindow* win = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
        if (const char* t = gtk_window_get_title(GTK_WINDOW(l->data)); t && std::string(t) == "Prova vista")
            win = GTK_WINDOW(l->data);
    g_list_free(tops);
    ASSERT_NE(win, nullptr);
    gtk_window_close(win);
    EXPECT_TRUE(pump_until([&] { return webkit_processes(getpid()) == 0; }, seconds(20)))
        << webkit_processes(getpid()) << " WebKit processes left";
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(win)));

    // Told while no page exists: kept for the next one, and no failure in the log.
    shell.emit("alert:collision", nlohmann::ordered_json::parse(R"([{"file":"a.stl"}])"));
    shell.emit("update:available", nlohmann::ordered_json::parse(R"({"version":"9.9.9"})"));
    shell.emit("mirror:progress", nlohmann::ordered_json::parse(R"({"processed":3,"downloaded":2})"));
    shell.emit("jobs:updated", nlohmann::ordered_json::parse(R"([{"id":"j1"}])"));
    pump_until([] { return false; }, milliseconds(300));
    EXPECT_EQ(webkit_processes(getpid()), 0);

    // The tray's "Open settings" shows the window and reaches the page that opens.
    on_tray_menu_event(shell, engine, "open_settings");
    const std::vector<std::string> expected = {R"(alert:collision=[{"file":"a.stl"}])",
                                               R"(update:available={"version":"9.9.9"})",
                                               R"(mirror:progress={"processed":3,"downloaded":2})",
                                               R"(jobs:updated=[{"id":"j1"}])",
                                               "tray:open-settings=null",
                                               "pronta"};
    auto all_there = [&] {
        std::string t = title_line(cap);
        for (const auto& e : expected)
            if (t.find(e) == std::string::npos) return false;
        return true;
    };
    ASSERT_TRUE(pump_until(all_there, seconds(30))) << title_line(cap);
    pump_until([] { return false; }, milliseconds(500));
    std::string title = title_line(cap);
    for (const auto& e : expected) EXPECT_EQ(count(title, e), 1u) << e << " in " << title;
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(win)));

    std::string log = cap.text();
    // The new view is the old one's equal: same content scheme, same navigation policy.
    EXPECT_EQ(count(log, "navigazione rifiutata: https://outside.invalid/frame"), 2u) << log;
    EXPECT_EQ(log.find("fallito"), std::string::npos) << log;
}

}  // namespace
}  // namespace mvr::shell
