// The real window over WebKitGTK: what a page of the program's own origin sees of the served
// files and of the bridge's answers. A probe page, served beside the embedded files, asks and
// reports back through a page command, which the shell logs.
#include "shell/gtk/gtk_shell.h"

#include "base/log.h"
#include "support/target_log_capture.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>

namespace mvr::shell {
namespace {
using namespace std::chrono;

constexpr const char* kProbe = R"HTML(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const seen = {};
  for (const url of ['/logo.svg', '/favicon.png', '/index.html', '/_app/version.json/', '/no/such/route',
                     'fetchwell://localhost?x=1', 'fetchwell://localhost']) {
    try {
      const r = await fetch(url);
      const body = await r.text();
      seen[url] = [r.status, r.headers.get('content-type'), r.headers.get('access-control-allow-origin'),
                   /<html/i.test(body)];
    } catch (e) {
      seen[url] = String(e);
    }
  }
  for (const cmd of ['plugin:window|title', 'plugin:menu|new', 'plugin:updater|check', 'no_such_command']) {
    try {
      await window.__MVR__.invoke(cmd, {});
      seen[cmd] = 'answered';
    } catch (e) {
      seen[cmd] = e;
    }
  }
  window.__MVR__.invoke('probe:' + JSON.stringify(seen)).catch(() => {});
})();
</script>)HTML";

// The program's own content, with the probe page at "/probe.html" opened by the window.
class ProbeContent final : public AppContent {
public:
    Served serve(std::string_view path) const override {
        if (path == "/probe.html") return {200, "text/html", {}, kProbe};
        return real_->serve(path);
    }
    std::optional<std::string> check(std::string_view command, std::string_view window,
                                     std::string_view origin) const override {
        return real_->check(command, window, origin);
    }
    std::optional<WindowSpec> window() const override {
        auto w = real_->window();
        if (w) w->url = "probe.html";
        return w;
    }
    Icon icon() const override { return real_->icon(); }
    std::string version() const override { return real_->version(); }

private:
    std::unique_ptr<AppContent> real_ = build_content();
};

// What the probe reported, or null when it did not within the time.
nlohmann::json run_probe(test::TargetLogCapture& log) {
    static const std::string kMark = "comando dalla pagina: probe:";
    auto end = steady_clock::now() + seconds(60);
    while (steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::string text = log.text();
        if (auto at = text.find(kMark); at != std::string::npos) {
            at += kMark.size();
            return nlohmann::json::parse(text.substr(at, text.find('\n', at) - at));
        }
        g_usleep(20000);
    }
    return nullptr;
}

TEST(Window, ServedFilesCarryTheirTypeAndUnhandledServiceCommandsNameTheirCommand) {
    if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs a display";
    test::TargetLogCapture log(logs::kLib);
    ProbeContent content;
    GtkShell shell(content);
    shell.create_window();
    nlohmann::json seen = run_probe(log);
    ASSERT_TRUE(seen.is_object()) << log.text();

    using nlohmann::json;
    const std::string own = "fetchwell://localhost";
    // status, Content-Type, Access-Control-Allow-Origin, whether the body is an HTML document
    EXPECT_EQ(seen["/logo.svg"], json::array({200, "image/svg+xml", own, false}));
    EXPECT_EQ(seen["/favicon.png"], json::array({200, "image/png", own, false}));
    EXPECT_EQ(seen["/index.html"], json::array({200, "text/html", own, true}));
    EXPECT_EQ(seen["/_app/version.json/"][1], "application/json");
    EXPECT_EQ(seen["/no/such/route"], json::array({200, "text/html", own, true}));
    // the entry document also for an empty path, with a query or without
    EXPECT_EQ(seen["fetchwell://localhost?x=1"], json::array({200, "text/html", own, true}));
    EXPECT_EQ(seen["fetchwell://localhost"], json::array({200, "text/html", own, true}));

    // granted, but no service handles them: the command part alone
    EXPECT_EQ(seen["plugin:window|title"], "Command title not found");
    EXPECT_EQ(seen["plugin:menu|new"], "Command new not found");
    EXPECT_EQ(seen["plugin:updater|check"], "Command plugin:updater|check not allowed by ACL");
    EXPECT_EQ(seen["no_such_command"], "Command no_such_command not found");
}

}  // namespace
}  // namespace mvr::shell
