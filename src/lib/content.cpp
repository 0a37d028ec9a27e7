// A small page of the shell's own, served until the web interface's files are embedded.
#include "lib/content.h"

#include "build_settings.h"
#include "lib/bridge.h"

#include <array>

namespace mvr::shell {

namespace {
// Every path is served this page. It shows the answer of "plugin:app|version" and the payload of
// each "jobs:updated" event through the bridge object. A failure of either call is swallowed, so
// the page still renders.
const char* kPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Mevrano Fetchwell</title>
<style>body{background:#16181d;color:#ddd;font-family:sans-serif;display:flex;align-items:center;justify-content:center;height:100vh;margin:0}</style>
</head><body><main><h1>Mevrano Fetchwell</h1><p id="version"></p><p id="event"></p></main>
<script>
(async function () {
  const b = window.__MVR__;
  try { document.getElementById("version").textContent = await b.invoke("plugin:app|version", {}); } catch (e) {}
  const h = b.transformCallback(function (e) { document.getElementById("event").textContent = JSON.stringify(e.payload); });
  try { await b.invoke("plugin:event|listen", { event: "jobs:updated", target: { kind: "Any" }, handler: h }); } catch (e) {}
})();
</script></body></html>
)HTML";

// A 32×32 RGBA image in one fixed colour, opaque inside the circle of radius 15 around (16,16) and
// transparent elsewhere. At y=16, x=1 gives 15²=225 and is inside, while x=0 gives 256 and is
// outside.
std::array<uint8_t, 32 * 32 * 4> make_icon() {
    std::array<uint8_t, 32 * 32 * 4> px{};
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            uint8_t* p = &px[static_cast<size_t>((y * 32 + x) * 4)];
            int dx = x - 16, dy = y - 16;
            bool inside = dx * dx + dy * dy <= 15 * 15;
            p[0] = 0x1f; p[1] = 0x8a; p[2] = 0xe6; p[3] = inside ? 0xff : 0;
        }
    return px;
}

class PlaceholderContent final : public AppContent {
public:
    Served serve(std::string_view path) const override {
        Served s;
        s.content_type = "text/html";
        s.body = kPage;
        (void)path;
        return s;
    }
    std::optional<std::string> check(std::string_view command, std::string_view window,
                                     std::string_view origin) const override {
        std::string own = std::string(kContentScheme) + "://" + kContentHost + "/";
        // A command is allowed, which nullopt signals, only from the window named "main" with an
        // origin that starts with the content scheme, its host and a slash. Anything else gets the
        // not-allowed text for that command.
        if (window == "main" && origin.substr(0, own.size()) == own) return std::nullopt;
        return not_allowed_text(std::string(command));
    }
    WindowSpec window() const override { return {}; }
    Icon icon() const override {
        // Built on the first call; the returned Icon points into this static array, so the pixels
        // stay valid for the rest of the program.
        static const auto px = make_icon();
        return {px.data(), 32, 32};
    }
    std::string version() const override { return build::kVersion; }
};
}  // namespace

std::unique_ptr<AppContent> build_content() { return std::make_unique<PlaceholderContent>(); }

}  // namespace mvr::shell
