// The program's own page in the real window at its smallest size, as the desktop's web view
// draws and lays it out (which a browser of another engine does not show): the real shell
// and bridge over an engine kept in memory, so that each view can be filled at will.
#include "shell/gtk/gtk_shell.h"

#include "base/concat.h"
#include "language/language.h"
#include "shell/actions.h"
#include "shell/gtk/test_window.h"
#include "support/memory_engine.h"
#include "support/shell_text.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

namespace mvr::shell {
namespace {
using namespace std::chrono;
using nlohmann::json;
using test::pump_until;

class SmallestWindow final : public AppContent {
public:
    Served serve(std::string_view path) const override { return real_->serve(path); }
    std::optional<std::string> check(std::string_view, std::string_view, std::string_view) const override {
        return std::nullopt;
    }
    // The record of the real window, shown at its smallest size.
    std::optional<WindowSpec> window() const override {
        auto w = real_->window();
        if (w) {
            w->width = w->min_width;
            w->height = w->min_height;
            w->visible = true;
        }
        return w;
    }
    Icon icon() const override { return real_->icon(); }
    std::string version() const override { return real_->version(); }

private:
    std::unique_ptr<AppContent> real_ = build_content();
};

// What a callback of the web view answers. The callback holds it as well as the caller, so a
// wait that gives up leaves it to a late callback: an answer that came after a fixed wait of
// 10 s on a loaded machine was written into the caller's finished stack frame. The guard is
// against a hang, which a passing run never waits out.
template <typename T>
struct Answer {
    bool done = false;
    T value{};
    static gpointer give(const std::shared_ptr<Answer>& a) { return new std::shared_ptr<Answer>(a); }
    static std::shared_ptr<Answer> take(gpointer data) {
        std::unique_ptr<std::shared_ptr<Answer>> held(static_cast<std::shared_ptr<Answer>*>(data));
        return *held;
    }
};
constexpr auto kAnswerGuard = minutes(2);

WebKitWebView* find_view(GtkWidget* w) {
    if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
    if (!GTK_IS_BIN(w)) return nullptr;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    return child ? find_view(child) : nullptr;
}

// One window for every test of this file: the program's scheme can be registered only once.
class RealPage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) return;
        data_ = new test::TempDir("mvr-web-view");
        engine_ = new MemoryEngine(data_->path(), "/home/lab/Mevrano");
        EXPECT_TRUE(engine_->login("lab@example.com", "secret", false).ok());
        content_ = new SmallestWindow();
        shell_ = new GtkShell(*content_);
        shell_->attach(*engine_);
        shell_->create_window();
        GList* tops = gtk_window_list_toplevels();
        for (GList* t = tops; t && !view_; t = t->next) view_ = find_view(GTK_WIDGET(t->data));
        g_list_free(tops);
    }

    void SetUp() override {
#ifndef MVR_WEB_EMBEDDED
        GTEST_SKIP() << "the program embeds no web interface";
#endif
        if (!view_) GTEST_SKIP() << "needs a display";
    }

    // The value of a script's expression, as text.
    static std::string js(const std::string& script) {
        auto r = std::make_shared<Answer<std::string>>();
        webkit_web_view_evaluate_javascript(
            view_, script.c_str(), -1, nullptr, nullptr, nullptr,
            +[](GObject* o, GAsyncResult* res, gpointer data) {
                const auto r = Answer<std::string>::take(data);
                GError* err = nullptr;
                if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), res, &err)) {
                    gchar* s = jsc_value_to_string(v);
                    r->value = s ? s : "";
                    g_free(s);
                    g_object_unref(v);
                } else {
                    r->value = std::string("script failed: ") + (err ? err->message : "?");
                    g_clear_error(&err);
                }
                r->done = true;
            },
            Answer<std::string>::give(r));
        pump_until([&] { return r->done; }, kAnswerGuard);
        return r->value;
    }
    static json js_json(const std::string& expression) { return json::parse(js("JSON.stringify(" + expression + ")")); }
    static bool wait_for(const std::string& condition, milliseconds limit = seconds(15)) {
        return pump_until([&] { return js("String(!!(" + condition + "))") == "true"; }, limit);
    }
    // Loads the page anew (the engine holds what it will show).
    static void reload() {
        js("location.reload(); 'ok'");
        pump_until([] { return false; }, milliseconds(200));
        ASSERT_TRUE(wait_for("document.querySelector('.window header h1')")) << js("document.body.innerHTML");
        pump_until([] { return false; }, milliseconds(300));
    }

    static test::TempDir* data_;
    static MemoryEngine* engine_;
    static SmallestWindow* content_;
    static GtkShell* shell_;
    static WebKitWebView* view_;
};
test::TempDir* RealPage::data_ = nullptr;
MemoryEngine* RealPage::engine_ = nullptr;
SmallestWindow* RealPage::content_ = nullptr;
GtkShell* RealPage::shell_ = nullptr;
WebKitWebView* RealPage::view_ = nullptr;

// What the window shows, as the web view draws it.
struct Snapshot {
    cairo_surface_t* surface = nullptr;
    ~Snapshot() {
        if (surface) cairo_surface_destroy(surface);
    }
    // Relative luminance of a pixel (the snapshot is opaque).
    double luminance(int x, int y) const {
        const unsigned char* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
        uint32_t px = reinterpret_cast<const uint32_t*>(row)[x];
        auto lin = [](uint32_t c) {
            double v = c / 255.0;
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * lin((px >> 16) & 0xff) + 0.7152 * lin((px >> 8) & 0xff) + 0.0722 * lin(px & 0xff);
    }
};

double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

Snapshot snapshot(WebKitWebView* view) {
    auto r = std::make_shared<Answer<Snapshot>>();
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* o, GAsyncResult* res, gpointer data) {
            const auto r = Answer<Snapshot>::take(data);
            r->value.surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(o), res, nullptr);
            r->done = true;
        },
        Answer<Snapshot>::give(r));
    Snapshot shot;
    if (pump_until([&] { return r->done; }, kAnswerGuard)) std::swap(shot.surface, r->value.surface);
    if (shot.surface) cairo_surface_flush(shot.surface);
    return shot;
}

TEST_F(RealPage, TheSettingsSelectsShowTheirChosenValueLightOnTheirDarkBox) {
    reload();
    js("document.querySelectorAll('.window .actions button')[1].click()");
    ASSERT_TRUE(wait_for("document.querySelectorAll('select').length === 3"));
    pump_until([] { return false; }, milliseconds(500));
    json boxes = js_json(
        "[...document.querySelectorAll('select')].map((s) => { const r = s.getBoundingClientRect();"
        " return { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height),"
        " text: s.selectedOptions[0]?.text ?? '' }; })");
    Snapshot shot = snapshot(view_);
    ASSERT_NE(shot.surface, nullptr);
    const double page = shot.luminance(2, 2);
    ASSERT_EQ(boxes.size(), 3u);
    for (const auto& b : boxes) {
        int x = b["x"], y = b["y"], w = b["w"], h = b["h"];
        ASSERT_FALSE(b["text"].get<std::string>().empty());
        // The box: dark, as the page around it (the desktop theme's light box was the fault).
        double box = shot.luminance(x + 5, y + h / 2);
        EXPECT_LT(contrast(box, page), 1.6) << b.dump();
        // The chosen value's text, at the left of the box, against the box.
        double best = 1;
        for (int py = y + 4; py < y + h - 4; ++py)
            for (int px = x + 8; px < x + w / 2; ++px) best = std::max(best, contrast(shot.luminance(px, py), box));
        EXPECT_GE(best, 4.5) << b.dump();
    }
}

// 40 jobs and 40 partner files whose texts are far too long for their columns.
void fill_long_lists(MemoryEngine& engine) {
    nlohmann::ordered_json jobs = nlohmann::ordered_json::array(), files = nlohmann::ordered_json::array();
    for (int i = 0; i < 40; ++i) {
        char code[8];
        std::snprintf(code, sizeof code, "J%04d", i);
        const std::string id = concat("id-", std::to_string(i));
        jobs.push_back({{"codice", code},
                        {"job_id", id},
                        {"form_nome", "Corona in zirconia su impianto avvitato, arcata superiore completa"},
                        {"stato", "in_produzione"},
                        {"file_count", 12},
                        {"folder", std::string("/home/lab/Mevrano/2024/05/Dottor Bianchi Studio Associato/") + code},
                        {"updated_at", "2024-05-28T10:00:00.123456+02:00"}});
        files.push_back({{"job_output_file_id", concat("f", std::to_string(i))},
                         {"job_id", id},
                         {"codice", code},
                         {"partner_nome", "Laboratorio Odontotecnico Partner di Esempio Srl"},
                         {"tipo", "certificazione"},
                         {"filename", "dichiarazione_di_conformita_firmata_versione_definitiva.pdf"},
                         {"local_path", std::string("/home/lab/Mevrano/2024/05/") + code +
                                            "/partner/Laboratorio Partner/dichiarazione.pdf"},
                         {"caricato_at", "2024-05-28T10:00:00Z"},
                         {"scaricato_at", "2024-05-28T11:00:00Z"}});
    }
    engine.set_cycle_result(jobs);
    engine.set_partner_outputs(files);
}

TEST_F(RealPage, EveryRowOfALongListAppearsOnSomePageAtTheSmallestWindow) {
    fill_long_lists(*engine_);
    reload();
    for (const char* tab : {"coda", "partner"}) {
        js(std::string("document.getElementById('tab-") + tab + "').click()");
        ASSERT_TRUE(wait_for("document.querySelectorAll('tbody tr').length > 0")) << tab;
        pump_until([] { return false; }, milliseconds(300));
        std::set<std::string> seen;
        for (int page = 0; page < 40; ++page) {
            // The codes of the rows drawn whole inside the table's box; the row heights; the
            // table's right edge against its box's.
            json shown = js_json(
                "(() => { const wrap = document.querySelector('.table-wrap').getBoundingClientRect();"
                " const rows = [...document.querySelectorAll('tr')];"
                " return { visible: rows.filter((r) => r.getBoundingClientRect().bottom <= wrap.bottom + 0.5)"
                "   .map((r) => r.querySelector('td.mono')?.textContent).filter(Boolean),"
                "   heights: [...new Set(rows.map((r) => r.getBoundingClientRect().height))],"
                "   overflow: document.querySelector('table').getBoundingClientRect().right - wrap.right }; })()");
            EXPECT_EQ(shown["heights"], json::array({34})) << tab << " " << shown.dump();
            EXPECT_LE(shown["overflow"].get<double>(), 0.5) << tab << " " << shown.dump();
            for (const auto& c : shown["visible"]) seen.insert(c.get<std::string>());
            if (js("String(!!document.querySelector('.pager button:last-child:enabled'))") != "true") break;
            js("document.querySelector('.pager button:last-child').click()");
            pump_until([] { return false; }, milliseconds(150));
        }
        EXPECT_EQ(seen.size(), 40u) << tab;
    }
}

GtkWindow* window_of(WebKitWebView* view) { return GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))); }

// What the screen shows near the bottom right of a window, as 0xRRGGBB.
uint32_t colour_on_screen(GtkWindow* win) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
    if (!gw) return 0x1000000;
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(gw, gdk_window_get_width(gw) - 10, gdk_window_get_height(gw) - 10, 1, 1);
    if (!pb) return 0x1000000;
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    uint32_t c = (uint32_t{px[0]} << 16) | (uint32_t{px[1]} << 8) | px[2];
    g_object_unref(pb);
    return c;
}

// After a hide the tray's "Show" builds the page again: the window shows no light frame on its
// way, and the time from the pick to a main view the user can act on is written out.
TEST_F(RealPage, AShowAfterAHideNeverFlashesLightAndTellsHowLongThePageTook) {
    reload();
    (void)engine_->take_tray_hint();  // no close-to-tray notice in this test
    GtkWindow* win = window_of(view_);
    gtk_window_close(win);
    ASSERT_TRUE(pump_until([&] { return !find_view(GTK_WIDGET(win)); }, seconds(10)));
    view_ = nullptr;
    const auto pick = steady_clock::now();
    shell_->show_main_window();
    std::set<uint32_t> light;
    bool ready = false;
    auto last_check = pick;
    ASSERT_TRUE(pump_until(
        [&] {
            if (!gtk_widget_get_mapped(GTK_WIDGET(win))) return false;
            uint32_t c = colour_on_screen(win);
            if (c == 0xf6f5f4 || c == 0xffffff) light.insert(c);
            if (steady_clock::now() - last_check < milliseconds(40)) return false;
            last_check = steady_clock::now();
            view_ = find_view(GTK_WIDGET(win));
            ready = view_ && js("String(!!document.querySelector('.window .actions button'))") == "true";
            return ready;
        },
        seconds(30)));
    const auto ms = duration_cast<milliseconds>(steady_clock::now() - pick).count();
    std::printf("pick to actionable page: %lld ms\n", static_cast<long long>(ms));
    RecordProperty("pick_to_actionable_ms", static_cast<int>(ms));
    EXPECT_TRUE(light.empty()) << "light frames on screen: " << light.size();
}

TEST_F(RealPage, EveryButtonStaysOnOneLineInEveryLanguage) {
    // The number of lines a button's text takes, and whether it stays inside the window.
    const std::string measure =
        "[...document.querySelectorAll('button')].filter((b) => b.offsetParent !== null).map((b) => {"
        " const range = document.createRange(); range.selectNodeContents(b);"
        " const tops = [...range.getClientRects()].filter((r) => r.width > 0).map((r) => r.top).sort((a, c) => a - c);"
        " let lines = 0, first = -1e9;"
        " for (const t of tops) if (t > first + 8) { lines++; first = t; }"
        " return { text: b.textContent.trim(), lines,"
        "   inside: b.getBoundingClientRect().right <= document.documentElement.clientWidth + 0.5 }; })"
        ".filter((b) => b.lines > 1 || !b.inside)";
    fill_long_lists(*engine_);
    for (const std::string_view code : kUiLangCodes) {
        const std::string lang(code);
        engine_->set_locale(lang);
        reload();
        // Sent again until the page has subscribed and shows both banners.
        ASSERT_TRUE(pump_until(
            [&] {
                shell_->emit("update:available", {{"version", "9.9.9"}, {"notes", nullptr}});
                shell_->emit("alert:collision",
                             nlohmann::ordered_json::array({{{"filename", "a.stl"}}, {{"filename", "b.stl"}}}));
                return wait_for(
                    "document.querySelector('.conflict-banner') && document.querySelector('.update-banner')"
                    " && document.querySelector('tbody tr')",
                    milliseconds(300));
            },
            seconds(15)));
        for (const char* tab : {"coda", "partner", "log"}) {
            js(std::string("document.getElementById('tab-") + tab + "').click()");
            pump_until([] { return false; }, milliseconds(200));
            EXPECT_EQ(js_json(measure), json::array()) << lang << " " << tab;
        }
        js("document.querySelectorAll('.window .actions button')[1].click()");
        ASSERT_TRUE(wait_for("document.querySelector('.savebar')"));
        EXPECT_EQ(js_json(measure), json::array()) << lang << " settings";
        // With the saved mark beside the save button.
        js("document.querySelector('.savebar button').click(); 'ok'");
        ASSERT_TRUE(wait_for("document.querySelector('.savebar .ok')"));
        EXPECT_EQ(js_json(measure), json::array()) << lang << " settings, saved";
        // Back to the main view: the next page comes back where the user was.
        js("document.querySelector('.window header button').click(); 'ok'");
        ASSERT_TRUE(wait_for("document.querySelector('.tabs')"));
    }
}

// Sent again until the page has subscribed and shows both banners.
bool show_both_banners(GtkShell& shell, const std::function<bool(const std::string&, milliseconds)>& wait) {
    return pump_until(
        [&] {
            shell.emit("update:available", {{"version", "9.9.9"}, {"notes", nullptr}});
            shell.emit("alert:collision",
                       nlohmann::ordered_json::array({{{"filename", "a.stl"}}, {{"filename", "b.stl"}}}));
            return wait(
                "document.querySelector('.conflict-banner') && document.querySelector('.update-banner')"
                " && document.querySelector('tbody tr')",
                milliseconds(300));
        },
        seconds(15));
}

TEST_F(RealPage, WithBothBannersEveryRowCanBeBroughtWholeIntoViewInEveryLanguage) {
    // Each row of the page scrolled into view, as the wheel does (the box, if it scrolls, else
    // the view): the codes of those drawn whole and hit at their middle, whether the code cell
    // of each shows the code's last character, and how many rows are whole at once with the
    // view scrolled to its end.
    const std::string reach =
        "(() => { const wrap = document.querySelector('.table-wrap'), view = document.querySelector('.window');"
        " const scrolls = ['auto', 'scroll'].includes(getComputedStyle(wrap).overflowY);"
        " const whole = [], ends = [];"
        " const isWhole = (row) => { const box = wrap.getBoundingClientRect();"
        "   const h = document.querySelector('thead').getBoundingClientRect(), r = row.getBoundingClientRect();"
        "   const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
        "   return r.top >= Math.max(box.top, h.bottom, 0) - 0.5 && r.bottom <= Math.min(box.bottom, innerHeight) + 0.5"
        "     && hit && row.contains(hit); };"
        " for (const row of document.querySelectorAll('tbody tr')) {"
        "   const table = document.querySelector('table').getBoundingClientRect();"
        "   if (scrolls) wrap.scrollTop = row.getBoundingClientRect().top - table.top - 34;"
        "   else row.scrollIntoView({ block: 'nearest' });"
        "   const cell = row.querySelector('td'), parts = cell.querySelectorAll('bdi');"
        "   const text = parts[parts.length - 1].firstChild, rest = text.parentNode.closest('.rest') ?? cell;"
        "   const range = document.createRange(); range.setStart(text, text.length - 1); range.setEnd(text, "
        "text.length);"
        "   const c = cell.getBoundingClientRect(), p = rest.getBoundingClientRect(), last = "
        "range.getBoundingClientRect();"
        "   ends.push(last.left >= Math.max(c.left, p.left) - 0.5 && last.right <= Math.min(c.right, p.right) + 0.5);"
        "   if (isWhole(row)) whole.push(cell.textContent.trim()); }"
        " wrap.scrollTop = 0; view.scrollTop = view.scrollHeight;"
        " const atOnce = [...document.querySelectorAll('tbody tr')].filter(isWhole).length;"
        " view.scrollTop = 0;"
        " return { whole, ends: [...new Set(ends)], atOnce }; })()";
    fill_long_lists(*engine_);
    for (const std::string_view code : kUiLangCodes) {
        const std::string lang(code);
        engine_->set_locale(lang);
        reload();
        // A new page is given the place of the last one: the German pass ends on the log, and
        // the queue on its last page.
        ASSERT_TRUE(wait_for("document.getElementById('tab-coda')"));
        js("document.getElementById('tab-coda').click()");
        ASSERT_TRUE(show_both_banners(*shell_, [](const std::string& c, milliseconds l) { return wait_for(c, l); }));
        pump_until([] { return false; }, milliseconds(300));
        for (int back = 0;
             back < 40 && js("String(!!document.querySelector('.pager button:first-child:enabled'))") == "true";
             ++back) {
            js("document.querySelector('.pager button:first-child').click()");
            pump_until([] { return false; }, milliseconds(150));
        }
        std::set<std::string> seen;
        for (int page = 0; page < 40; ++page) {
            json got = js_json(reach);
            for (const auto& c : got["whole"]) seen.insert(c.get<std::string>());
            EXPECT_EQ(got["ends"], json::array({true})) << lang << " page " << page;
            if (page == 0) {
                EXPECT_GE(got["atOnce"].get<int>(), 3) << lang << " " << got.dump();
            }
            if (js("String(!!document.querySelector('.pager button:last-child:enabled'))") != "true") break;
            js("document.querySelector('.pager button:last-child').click()");
            pump_until([] { return false; }, milliseconds(150));
        }
        EXPECT_EQ(seen.size(), 40u) << lang;
        // The German update banner and log title, the longest, keep to two lines.
        if (lang != "de") continue;
        js("document.getElementById('tab-log').click()");
        ASSERT_TRUE(wait_for("document.querySelector('.logbox')"));
        json lines = js_json(
            "['.update-banner > span', '.log .count'].map((s) => { const el = document.querySelector(s);"
            " return Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)); })");
        EXPECT_LE(lines[0].get<int>(), 2) << lang << " update banner";
        EXPECT_LE(lines[1].get<int>(), 2) << lang << " log title";
    }
}

// The list a select opens is drawn by the toolkit: with the theme's dark variant it is as
// dark as the page, not a white popup over it.
TEST_F(RealPage, AnOpenSelectShowsADarkList) {
    engine_->set_locale("en");
    reload();
    js("document.querySelectorAll('.window .actions button')[1].click()");
    ASSERT_TRUE(wait_for("document.querySelectorAll('select').length === 3"));
    pump_until([] { return false; }, milliseconds(500));
    json at = js_json(
        "(() => { const r = document.querySelector('select').getBoundingClientRect();"
        " return { x: Math.round(r.x + 10), y: Math.round(r.y + r.height / 2) }; })()");
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    const char* name = gtk_window_get_title(GTK_WINDOW(top));
    ASSERT_NE(name, nullptr);
    std::string id = test::command_output("xdotool search --onlyvisible --pid " + std::to_string(getpid()) +
                                          " --name '^" + name + "$' 2>/dev/null | head -1");
    id.erase(id.find_last_not_of('\n') + 1);
    ASSERT_FALSE(id.empty());
    test::command_output("xdotool mousemove --window " + id + " " + std::to_string(at["x"].get<int>()) + " " +
                         std::to_string(at["y"].get<int>()) + " click 1");
    GtkWidget* list = nullptr;
    ASSERT_TRUE(pump_until(
        [&] {
            GList* tops = gtk_window_list_toplevels();
            for (GList* l = tops; l; l = l->next) {
                GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
                // WebKit draws the list in a popup window of its own (a menu in older versions).
                bool popup = gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_POPUP;
                if (child && std::string(G_OBJECT_TYPE_NAME(l->data)) != "GtkTooltipWindow" &&
                    (popup || GTK_IS_MENU(child)) && !WEBKIT_IS_WEB_VIEW(child) &&
                    gtk_widget_get_mapped(GTK_WIDGET(l->data)))
                    list = GTK_WIDGET(l->data);
            }
            g_list_free(tops);
            return list != nullptr;
        },
        seconds(10)));
    pump_until([] { return false; }, milliseconds(300));
    int w = gtk_widget_get_allocated_width(list), h = gtk_widget_get_allocated_height(list);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(w, 1), std::max(h, 1));
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(list, cr);
    cairo_destroy(cr);
    Snapshot drawn;
    drawn.surface = surface;
    cairo_surface_flush(surface);
    // Every point of the list's left edge strip: none as light as the light theme's white.
    double lightest = 0;
    for (int y = 2; y < h - 2; y += 3) lightest = std::max(lightest, drawn.luminance(2, y));
    EXPECT_LT(lightest, 0.2);
    test::command_output("xdotool key Escape");
    pump_until([&] { return !gtk_widget_get_mapped(list); }, seconds(5));
}

// PSS in kB of a process and its descendants (the WebKit processes).
long tree_pss_kb(pid_t pid) {
    long kb = 0;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string key; rollup >> key;) {
        long v = 0;
        if (key == "Pss:" && rollup >> v) kb += v;
    }
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (pid_t child; in >> child;) kb += tree_pss_kb(child);
    }
    return kb;
}

// Not a check: the figures of a show from the tray, from the pick of "show" to a page that
// answers a click, five times each way (the pick alone, and the pick 0.4 s after the menu
// opened, as a user takes it), and the memory hidden and shown. Run it alone, pinned:
//   taskset -c 0,1 test_lib_web_view --gtest_also_run_disabled_tests --gtest_filter='*ShowFigures*'
TEST_F(RealPage, DISABLED_ShowFigures) {
    (void)engine_->take_tray_hint();  // no close-to-tray notice here
    fill_long_lists(*engine_);
    engine_->set_locale("en");
    reload();
    ASSERT_TRUE(shell_->create_tray(UiLang::En).ok());
    GtkWindow* win = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view_)));
    GtkMenu* menu = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
        if (GtkWidget* c = gtk_bin_get_child(GTK_BIN(l->data)); c && GTK_IS_MENU(c)) menu = GTK_MENU(c);
    g_list_free(tops);
    ASSERT_NE(menu, nullptr);
    auto answers_click = [&] {
        view_ = find_view(GTK_WIDGET(win));
        if (!view_ || !gtk_widget_get_mapped(GTK_WIDGET(win))) return false;
        return js("(() => { const t = document.getElementById('tab-partner'); if (!t) return 'no'; t.click();"
                  " return t.getAttribute('aria-selected'); })()") == "true";
    };
    long hidden_kb = 0, shown_kb = 0;
    auto one = [&](bool menu_first) {
        gtk_window_close(win);
        EXPECT_TRUE(pump_until([&] { return find_view(GTK_WIDGET(win)) == nullptr; }, seconds(30)));
        pump_until([] { return false; }, seconds(3));
        hidden_kb = std::max(hidden_kb, tree_pss_kb(getpid()));
        if (menu_first) {
            gtk_widget_show(GTK_WIDGET(menu));
            gtk_widget_hide(GTK_WIDGET(menu));
            pump_until([] { return false; }, milliseconds(400));
        }
        auto t0 = steady_clock::now();
        on_tray_menu_event(*shell_, *engine_, "show");
        EXPECT_TRUE(pump_until(answers_click, seconds(30)));
        double s = duration<double>(steady_clock::now() - t0).count();
        pump_until([] { return false; }, seconds(2));
        shown_kb = std::max(shown_kb, tree_pss_kb(getpid()));
        js("document.getElementById('tab-coda').click(); 'ok'");
        return s;
    };
    for (bool menu_first : {false, true}) {
        std::vector<double> times;
        for (int i = 0; i < 5; ++i) times.push_back(one(menu_first));
        std::vector<double> sorted = times;
        std::sort(sorted.begin(), sorted.end());
        std::printf("show %s: median %.2f s of", menu_first ? "0.4 s after the menu opened" : "picked alone",
                    sorted[2]);
        for (double t : times) std::printf(" %.2f", t);
        std::printf("\n");
    }
    std::printf("PSS of the test program and its WebKit processes: hidden %ld MiB, shown %ld MiB\n", hidden_kb / 1024,
                shown_kb / 1024);
    view_ = find_view(GTK_WIDGET(win));
}

}  // namespace
}  // namespace mvr::shell
