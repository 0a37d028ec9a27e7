// The real window on the test display with a page that listens like the program's own: a
// hidden window keeps no web view (and no WebKit process), and the page a show builds again
// gets back what the program told while nobody looked.
#include "shell/actions.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/start_failure.h"
#include "shell/window_place.h"

#include "language/native_texts.h"
#include "platform/preferred_languages.h"
#include "shell/gtk/test_window.h"
#include "shell/test_host.h"
#include "support/memory_engine.h"
#include "support/shell_text.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mvr::shell {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using test::pump_until;

// Asks for the session first and then listens, as the program's page does; every event it
// gets goes into its title. It hands its place over at once (the next page gets it back, with
// no password). It sets no background of its own, so the view's shows. The frame from
// outside must be refused in every new view.
const char* kPage = R"(<!doctype html><html><head><title>vuota</title></head><body>
<iframe src="https://outside.invalid/frame"></iframe>
<script>
const got = [];
const B = window.__MVR__;
const show = () => { document.title = got.join(" "); };
B.invoke("restore_session").catch(() => {});
B.invoke("plugin:event|emit", { event: "page:place", payload: { tab: "log", email: "a@b.c", password: "p" } });
const on = (event) => B.invoke("plugin:event|listen", {
  event, target: { kind: "Any" },
  handler: B.transformCallback((e) => { got.push(event + "=" + JSON.stringify(e.payload)); show(); })
});
Promise.all(["alert:collision", "update:available", "mirror:progress", "jobs:updated", "tray:open-settings",
  "page:place"].map(on))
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

// The colour on screen near the bottom right of a shown window (away from the page's frame),
// as 0xRRGGBB.
uint32_t colour_on_screen(GtkWindow* win) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
    if (!gw) return 0x1000000;
    int w = gdk_window_get_width(gw), h = gdk_window_get_height(gw);
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(gw, w - 10, h - 10, 1, 1);
    if (!pb) return 0x1000000;
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    uint32_t c = (uint32_t{px[0]} << 16) | (uint32_t{px[1]} << 8) | px[2];
    g_object_unref(pb);
    return c;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

GtkWindow* window_titled(const std::string& title) {
    GtkWindow* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
        if (const char* t = gtk_window_get_title(GTK_WINDOW(l->data)); t && title == t) found = GTK_WINDOW(l->data);
    g_list_free(tops);
    return found;
}

WebKitWebView* view_in(GtkWindow* win) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(win));
    return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

TEST(GtkShellView, AHiddenWindowHasNoWebViewAndTheNextPageGetsBackWhatItMissed) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    test::TempDir home("mvr-gtk-view");
    test::TempDir logdir("mvr-gtk-view-log");
    test::LogCapture cap(logdir.path());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    WindowSpec spec = test::main_window_spec("Prova vista", 500, 340);
    test::OnePageContent content(kPage, spec);
    GtkShell shell(content);
    MemoryEngine engine(home.path(), (home / "root").string());
    (void)engine.take_tray_hint();  // no close-to-tray notice in this test
    shell.attach(engine);
    shell.create_window();

    ASSERT_TRUE(pump_until([&] { return cap.contains("titolo della pagina: pronta"); }, seconds(30))) << cap.text();
    EXPECT_GT(webkit_processes(getpid()), 0);

    // The close box hides the window; the view and WebKit's processes go.
    GtkWindow* win = window_titled("Prova vista");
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

    // The tray's "Open settings" shows the window and reaches the page that opens. From the
    // first frame on screen the window is the page's dark, never GTK's light grey (#f6f5f4) or
    // a white view.
    on_tray_menu_event(shell, engine, "open_settings");
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(win)); }, seconds(30)));
    std::vector<uint32_t> frames;
    for (int i = 0; i < 10; ++i) {
        frames.push_back(colour_on_screen(win));
        pump_until([] { return false; }, milliseconds(30));
    }
    for (uint32_t c : frames) EXPECT_EQ(c, 0x1f1f1fu) << std::hex << c;
    const std::vector<std::string> expected = {R"(alert:collision=[{"file":"a.stl"}])",
                                               R"(update:available={"version":"9.9.9"})",
                                               R"(mirror:progress={"processed":3,"downloaded":2})",
                                               R"(jobs:updated=[{"id":"j1"}])",
                                               "tray:open-settings=null",
                                               R"(page:place={"email":"a@b.c","tab":"log"})",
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

// Sets an environment variable for one scope, or unsets it with nullptr.
class EnvSetting {
public:
    EnvSetting(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvSetting() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    EnvSetting(const EnvSetting&) = delete;
    EnvSetting& operator=(const EnvSetting&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

TEST(GtkShellView, EachNewViewTakesTheLanguagesTheNativeTextsFollow) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    test::TempDir home("mvr-gtk-lang");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    WindowSpec spec = test::main_window_spec("Prova lingue", 400, 300);
    test::OnePageContent content(
        "<!doctype html><title>-</title><script>document.title = 'lingue ' + navigator.languages.join(',');</script>",
        spec);
    GtkShell shell(content);
    MemoryEngine engine(home.path(), (home / "root").string());
    (void)engine.take_tray_hint();
    shell.attach(engine);

    // [LANGUAGE, LC_ALL, LC_MESSAGES, LANG]: the list the native side reads, first entry first.
    const std::vector<std::array<const char*, 4>> cases = {
        {"it", nullptr, nullptr, "en_US.UTF-8"},  // the page followed LANG here
        {nullptr, "fr_FR.UTF-8", nullptr, "en_US.UTF-8"},
        {nullptr, nullptr, "de_CH.UTF-8", "en_US.UTF-8"},
        {nullptr, nullptr, nullptr, "es_ES.UTF-8"},
        {nullptr, nullptr, nullptr, "C"},  // no language named: English on both sides
    };
    GtkWindow* win = nullptr;
    for (const auto& c : cases) {
        EnvSetting language("LANGUAGE", c[0]), all("LC_ALL", c[1]), messages("LC_MESSAGES", c[2]), lang("LANG", c[3]);
        std::vector<std::string> native = platform::preferred_display_languages();
        std::string expected = native.empty() ? "en" : lower(native.front());
        if (!win) {
            shell.create_window();
            win = window_titled("Prova lingue");
            ASSERT_NE(win, nullptr);
        } else {
            // A show waits for its page (at most a moment): close the window once it is up.
            ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(win)); }, seconds(10)));
            gtk_window_close(win);  // hidden: the view goes, and a show builds a new one
            ASSERT_TRUE(pump_until([&] { return view_in(win) == nullptr; }, seconds(10)));
            shell.show_main_window();
        }
        std::string title;
        ASSERT_TRUE(pump_until(
            [&] {
                WebKitWebView* v = view_in(win);
                const char* t = v ? webkit_web_view_get_title(v) : nullptr;
                title = t ? t : "";
                return title.rfind("lingue ", 0) == 0;
            },
            seconds(30)));
        std::string first =
            lower(title.substr(7, title.find(',') == std::string::npos ? std::string::npos : title.find(',') - 7));
        EXPECT_EQ(first.substr(0, expected.size()), expected) << title << " for " << (c[0] ? c[0] : "-");
        // And the same interface language as the native texts.
        EXPECT_EQ(lang_from_text(first), lang_from_text(expected)) << title;
    }
}

// Relative luminance of what a window draws at a point, drawn by GTK itself.
double drawn_luminance(GtkWidget* w, int x, int y) {
    int width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(width, 1), std::max(height, 1));
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(w, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const unsigned char* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    uint32_t px = reinterpret_cast<const uint32_t*>(row)[x];
    cairo_surface_destroy(surface);
    auto lin = [](uint32_t c) {
        double v = c / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin((px >> 16) & 0xff) + 0.7152 * lin((px >> 8) & 0xff) + 0.0722 * lin(px & 0xff);
}

template <typename T>
T* toplevel_of_type(GType type) {
    T* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
            found = reinterpret_cast<T*>(l->data);
    g_list_free(tops);
    return found;
}

std::string button_label(GtkDialog* dlg, int response) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(dlg, response);
    const char* label = b && GTK_IS_BUTTON(b) ? gtk_button_get_label(GTK_BUTTON(b)) : nullptr;
    return label ? label : "";
}

// The page asks for the confirmation box and the folder picker, one after the other, and
// writes each answer into its title.
const char* kDialogPage = R"(<!doctype html><meta charset="utf-8"><title>-</title><script>
const B = window.__MVR__;
B.invoke("plugin:dialog|message", { message: "Può richiedere molto tempo.", title: "Scaricare tutto lo storico?",
                                    kind: "warning", buttons: "OkCancel" })
  .then((a) => { document.title = "conferma " + a;
                 return B.invoke("plugin:dialog|open", { options: { directory: true } }); })
  .then((a) => { document.title = "cartella " + JSON.stringify(a); });
</script>)";

TEST(GtkShellView, TheDialogsSpeakTheInterfaceLanguageShowTheirTitleAndAreDark) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    test::TempDir home("mvr-gtk-dialogs");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    WindowSpec spec = test::main_window_spec("Prova dialoghi", 720, 480);
    test::OnePageContent content(kDialogPage, spec);
    GtkShell shell(content);
    MemoryEngine engine(home.path(), (home / "root").string());
    (void)engine.take_tray_hint();
    engine.set_locale("it");  // the interface in Italian whatever the desktop's language
    shell.attach(engine);
    shell.create_window();
    GtkWindow* win = window_titled("Prova dialoghi");
    ASSERT_NE(win, nullptr);
    auto page_title = [&] {
        WebKitWebView* v = view_in(win);
        const char* t = v ? webkit_web_view_get_title(v) : nullptr;
        return std::string(t ? t : "");
    };

    GtkMessageDialog* box = nullptr;
    ASSERT_TRUE(
        pump_until([&] { return (box = toplevel_of_type<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG)); }, seconds(30)));
    pump_until([] { return false; }, milliseconds(300));
    EXPECT_EQ(button_label(GTK_DIALOG(box), GTK_RESPONSE_OK), "OK");
    EXPECT_EQ(button_label(GTK_DIALOG(box), GTK_RESPONSE_CANCEL), "Annulla");
    // The title is drawn inside the box, whatever the title bar shows.
    std::vector<std::string> shown;
    GList* labels = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(box)));
    for (GList* l = labels; l; l = l->next)
        if (GTK_IS_LABEL(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
            shown.emplace_back(gtk_label_get_text(GTK_LABEL(l->data)));
    g_list_free(labels);
    EXPECT_EQ(shown, (std::vector<std::string>{"Scaricare tutto lo storico?", "Può richiedere molto tempo."}));
    // As dark as the page (#1f1f1f is 0.014), not the light theme's #f6f5f4 (0.91).
    EXPECT_LT(drawn_luminance(GTK_WIDGET(box), 3, 3), 0.1);
    gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until([&] { return page_title() == "conferma Cancel"; }, seconds(10))) << page_title();

    GtkFileChooserDialog* picker = nullptr;
    ASSERT_TRUE(pump_until(
        [&] { return (picker = toplevel_of_type<GtkFileChooserDialog>(GTK_TYPE_FILE_CHOOSER_DIALOG)); }, seconds(20)));
    pump_until([] { return false; }, milliseconds(300));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(picker)), "Scegli una cartella");
    EXPECT_EQ(button_label(GTK_DIALOG(picker), GTK_RESPONSE_ACCEPT), "Seleziona");
    EXPECT_EQ(button_label(GTK_DIALOG(picker), GTK_RESPONSE_CANCEL), "Annulla");
    EXPECT_LT(drawn_luminance(GTK_WIDGET(picker), 3, 3), 0.1);
    gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_CANCEL);
    EXPECT_TRUE(pump_until([&] { return page_title() == "cartella null"; }, seconds(10))) << page_title();
}

// The log export's save dialog, twice, with the bare default name the page proposes.
const char* kSavePage = R"(<!doctype html><meta charset="utf-8"><title>-</title><script>
const B = window.__MVR__;
const save = () => B.invoke("plugin:dialog|save", { options: { defaultPath: "mvr-fetchwell.log",
  filters: [{ name: "Log", extensions: ["log", "txt"] }] } });
save().then((a) => { document.title = "primo " + a; return save(); })
  .then((a) => { document.title = "secondo " + a; });
</script>)";

// A bare name is saved in the home folder, then where the last save went: never in the
// program's working folder.
TEST(GtkShellView, TheSaveDialogOpensInTheHomeFolderThenWhereTheLastSaveWent) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    test::TempDir home("mvr-gtk-save");
    test::TempDir out("mvr-gtk-save-out");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    WindowSpec spec = test::main_window_spec("Prova salva", 720, 480);
    test::OnePageContent content(kSavePage, spec);
    GtkShell shell(content);
    MemoryEngine engine(home.path(), (home / "root").string());
    (void)engine.take_tray_hint();
    shell.attach(engine);
    shell.create_window();
    GtkWindow* win = window_titled("Prova salva");
    ASSERT_NE(win, nullptr);
    auto page_title = [&] {
        WebKitWebView* v = view_in(win);
        const char* t = v ? webkit_web_view_get_title(v) : nullptr;
        return std::string(t ? t : "");
    };
    auto folder_of = [](GtkFileChooserDialog* d) {
        gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(d));
        std::string s = f ? f : "";
        g_free(f);
        return s;
    };
    GtkFileChooserDialog* picker = nullptr;
    ASSERT_TRUE(pump_until(
        [&] { return (picker = toplevel_of_type<GtkFileChooserDialog>(GTK_TYPE_FILE_CHOOSER_DIALOG)); }, seconds(30)));
    pump_until([] { return false; }, milliseconds(300));
    EXPECT_EQ(folder_of(picker), g_get_home_dir());
    gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(picker));
    EXPECT_STREQ(name, "mvr-fetchwell.log");
    g_free(name);
    ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(picker), out.path().c_str()));
    pump_until([] { return false; }, milliseconds(300));
    gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_ACCEPT);
    const std::string saved = (out.path() / "mvr-fetchwell.log").string();
    ASSERT_TRUE(pump_until([&] { return page_title() == "primo " + saved; }, seconds(10))) << page_title();

    GtkFileChooserDialog* second = nullptr;
    ASSERT_TRUE(pump_until(
        [&] {
            second = toplevel_of_type<GtkFileChooserDialog>(GTK_TYPE_FILE_CHOOSER_DIALOG);
            return second != nullptr && second != picker;
        },
        seconds(20)));
    pump_until([] { return false; }, milliseconds(300));
    EXPECT_EQ(folder_of(second), out.path().string());
    gtk_dialog_response(GTK_DIALOG(second), GTK_RESPONSE_CANCEL);
    EXPECT_TRUE(pump_until([&] { return page_title() == "secondo null"; }, seconds(10))) << page_title();
}

// The tray's menu among the program's windows (a menu lives in a popup window of its own).
GtkMenu* tray_menu_widget() {
    GtkMenu* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        if (child && GTK_IS_MENU(child)) found = GTK_MENU(child);
    }
    g_list_free(tops);
    return found;
}

// A page and a plain icon, so that a tray can be made.
class PageWithIcon final : public AppContent {
public:
    PageWithIcon(std::string page, WindowSpec spec) : page_(std::move(page), std::move(spec)) { pixels_.fill(0x80); }
    Served serve(std::string_view path) const override { return page_.serve(path); }
    std::optional<std::string> check(std::string_view a, std::string_view b, std::string_view c) const override {
        return page_.check(a, b, c);
    }
    std::optional<WindowSpec> window() const override { return page_.window(); }
    Icon icon() const override { return Icon{pixels_.data(), 16, 16}; }
    std::string version() const override { return page_.version(); }

private:
    test::OnePageContent page_;
    std::array<uint8_t, 16 * 16 * 4> pixels_{};
};

// The toolkit's complaints (criticals and warnings of GDK and GTK) in one test's run.
struct ToolkitComplaints {
    std::vector<std::string> seen;
    std::vector<guint> handlers;
    ToolkitComplaints() {
        for (const char* domain : {"Gdk", "Gtk"})
            handlers.push_back(g_log_set_handler(
                domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                +[](const gchar* d, GLogLevelFlags, const gchar* message, gpointer self) {
                    static_cast<ToolkitComplaints*>(self)->seen.push_back(std::string(d) + ": " + message);
                },
                this));
    }
    ~ToolkitComplaints() {
        const char* domains[] = {"Gdk", "Gtk"};
        for (size_t i = 0; i < handlers.size(); ++i) g_log_remove_handler(domains[i], handlers[i]);
    }
    ToolkitComplaints(const ToolkitComplaints&) = delete;
    ToolkitComplaints& operator=(const ToolkitComplaints&) = delete;
};

// The user opens the tray menu and then picks "show": the view is made as the menu opens, so
// that the page has started by the pick and the window shows it at once. A menu closed without
// a pick leaves no view behind for long. The XEmbed icon that the test desktop's tray host
// embeds, named as it is made, draws no complaint from GDK.
TEST(GtkShellView, TheTrayMenuOpeningMakesTheViewAheadOfTheShow) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ToolkitComplaints complaints;
    test::TempDir home("mvr-gtk-ahead");
    test::TempDir logdir("mvr-gtk-ahead-log");
    test::LogCapture cap(logdir.path());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    WindowSpec spec = test::main_window_spec("Prova menu", 500, 340);
    PageWithIcon content(kPage, spec);
    GtkShell shell(content);
    MemoryEngine engine(home.path(), (home / "root").string());
    (void)engine.take_tray_hint();
    shell.attach(engine);
    shell.create_window();
    ASSERT_TRUE(shell.create_tray(UiLang::It).ok());
    GtkWindow* win = window_titled("Prova menu");
    ASSERT_NE(win, nullptr);
    ASSERT_TRUE(pump_until([&] { return cap.contains("titolo della pagina: pronta"); }, seconds(30))) << cap.text();
    gtk_window_close(win);
    ASSERT_TRUE(pump_until([&] { return view_in(win) == nullptr; }, seconds(20)));
    GtkMenu* menu = tray_menu_widget();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(complaints.seen, std::vector<std::string>{});

    // The menu opens: a view is made and its page starts, the window staying hidden.
    const size_t started = count(cap.text(), "titolo della pagina: pronta");
    gtk_widget_show(GTK_WIDGET(menu));
    gtk_widget_hide(GTK_WIDGET(menu));
    ASSERT_TRUE(pump_until([&] { return count(cap.text(), "titolo della pagina: pronta") > started; }, seconds(30)))
        << cap.text();
    WebKitWebView* ahead = view_in(win);
    ASSERT_NE(ahead, nullptr);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(win)));

    // The pick shows that view, without waiting for a page of its own.
    on_tray_menu_event(shell, engine, "show");
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(win)); }, seconds(10)));
    EXPECT_EQ(view_in(win), ahead);

    // Opened and left: the view made for it goes again.
    gtk_window_close(win);
    ASSERT_TRUE(pump_until([&] { return view_in(win) == nullptr; }, seconds(20)));
    gtk_widget_show(GTK_WIDGET(menu));
    gtk_widget_hide(GTK_WIDGET(menu));
    ASSERT_NE(view_in(win), nullptr);
    EXPECT_TRUE(pump_until([&] { return view_in(win) == nullptr; }, seconds(60)));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(win)));
}

// A view made ahead of a show is hidden to its page until the window shows it: the page waits
// for that before its first cycle, so that a menu opened and closed touches no network.
TEST(GtkShellView, AViewMadeAheadIsHiddenToItsPageUntilTheWindowShows) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    test::TempDir home("mvr-gtk-unseen");
    test::TempDir logdir("mvr-gtk-unseen-log");
    test::LogCapture cap(logdir.path());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    WindowSpec spec = test::main_window_spec("Prova vista", 500, 340);
    spec.visible = false;
    PageWithIcon content(R"(<!doctype html><title>-</title><script>
const seen = [document.visibilityState];
const show = () => { document.title = "stati " + seen.join(","); };
document.addEventListener("visibilitychange", () => { seen.push(document.visibilityState); show(); });
show();
window.__MVR__.invoke("restore_session").catch(() => {});
</script>)",
                         spec);
    GtkShell shell(content);
    MemoryEngine engine(home.path(), (home / "root").string());
    (void)engine.take_tray_hint();
    shell.attach(engine);
    shell.create_window();
    ASSERT_TRUE(shell.create_tray(UiLang::It).ok());
    GtkWindow* win = window_titled("Prova vista");
    ASSERT_NE(win, nullptr);
    GtkMenu* menu = tray_menu_widget();
    ASSERT_NE(menu, nullptr);
    gtk_widget_show(GTK_WIDGET(menu));
    gtk_widget_hide(GTK_WIDGET(menu));
    ASSERT_TRUE(pump_until([&] { return cap.contains("comando dalla pagina: restore_session"); }, seconds(30)))
        << cap.text();
    ASSERT_TRUE(pump_until([&] { return cap.contains("titolo della pagina: stati hidden"); }, seconds(10)))
        << cap.text();
    on_tray_menu_event(shell, engine, "show");
    ASSERT_TRUE(pump_until([&] { return cap.contains("titolo della pagina: stati hidden,visible"); }, seconds(10)))
        << cap.text();
    EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(win)));
    shell.withdraw_main_window();
    ASSERT_TRUE(pump_until([&] { return view_in(win) == nullptr; }, seconds(20)));
}

// The first frame of a show is the page's colour: the window's own pixels as the display maps
// it, before the toolkit or the page has drawn anything, are never black.
TEST(GtkShellView, TheFirstFrameOfAShowIsThePagesColour) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    test::TempDir home("mvr-gtk-first");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    WindowSpec spec = test::main_window_spec("Prova primo", 500, 340);
    spec.visible = false;
    test::OnePageContent content("<!doctype html><title>primo</title>", spec);
    GtkShell shell(content);
    MemoryEngine engine(home.path(), (home / "root").string());
    (void)engine.take_tray_hint();
    shell.attach(engine);
    shell.create_window();
    GtkWindow* win = window_titled("Prova primo");
    ASSERT_NE(win, nullptr);
    // Read as the display maps the window, before any draw of the toolkit.
    std::vector<uint32_t> seen;
    g_signal_connect(win, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                         GdkWindow* gw = gtk_widget_get_window(w);
                         GdkPixbuf* pb = gdk_pixbuf_get_from_window(gw, gdk_window_get_width(gw) / 2,
                                                                    gdk_window_get_height(gw) / 2, 1, 1);
                         if (pb) {
                             const guchar* px = gdk_pixbuf_read_pixels(pb);
                             static_cast<std::vector<uint32_t>*>(data)->push_back((uint32_t{px[0]} << 16) |
                                                                                  (uint32_t{px[1]} << 8) | px[2]);
                             g_object_unref(pb);
                         }
                         return FALSE;
                     }),
                     &seen);
    for (int show = 0; show < 2; ++show) {
        shell.show_main_window();
        ASSERT_TRUE(pump_until([&] { return seen.size() > static_cast<size_t>(show); }, seconds(30)));
        EXPECT_EQ(seen.back(), 0x1f1f1fu) << "show " << show;
        shell.withdraw_main_window();
        ASSERT_TRUE(pump_until([&] { return view_in(win) == nullptr; }, seconds(20)));
    }
}

// Where the user put the window and how big: kept over a close and a show, and over a new
// start with the same data folder. The test display has no window manager, so the window is
// where it is asked to be.
TEST(GtkShellView, TheWindowComesBackWhereTheUserLeftItAtItsSize) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    test::TempDir home("mvr-gtk-place");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    WindowSpec spec = test::main_window_spec("Prova posto", 720, 480);
    spec.center = true;
    spec.min_width = 720;
    spec.min_height = 480;
    test::OnePageContent content("<!doctype html><title>posto</title>", spec);
    MemoryEngine engine(home.path(), (home / "root").string());
    (void)engine.take_tray_hint();
    auto place_of = [](GtkWindow* w) {
        WindowPlace p;
        gtk_window_get_position(w, &p.x, &p.y);
        gtk_window_get_size(w, &p.width, &p.height);
        return p;
    };
    const WindowPlace moved{137, 91, 800, 520};
    {
        GtkShell shell(content);
        shell.attach(engine);
        shell.create_window();
        shell.show_main_window();
        GtkWindow* win = window_titled("Prova posto");
        ASSERT_NE(win, nullptr);
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(win)); }, seconds(30)));
        // As a drag of the title bar and of a corner would.
        gtk_window_move(win, moved.x, moved.y);
        gtk_window_resize(win, moved.width, moved.height);
        ASSERT_TRUE(pump_until([&] { return place_of(win) == moved; }, seconds(10)));

        gtk_window_close(win);
        ASSERT_TRUE(pump_until([&] { return view_in(win) == nullptr; }, seconds(10)));
        shell.show_main_window();
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(win)); }, seconds(30)));
        pump_until([] { return false; }, milliseconds(300));
        EXPECT_EQ(window_place_text(place_of(win)), window_place_text(moved)) << "after a close and a show";
        // Hidden by the program, for a second launch's or an update's hand-over, the same.
        shell.withdraw_main_window();
        // The hide's own work done before the window goes.
        ASSERT_TRUE(pump_until([&] { return view_in(win) == nullptr; }, seconds(20)));
        gtk_widget_destroy(GTK_WIDGET(win));
    }
    auto kept = read_window_place(home.path() / kWindowPlaceFile);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(window_place_text(*kept), window_place_text(moved));

    // The next start of the program opens the window there.
    GtkShell again(content);
    again.attach(engine);
    again.create_window();
    again.show_main_window();
    GtkWindow* win = window_titled("Prova posto");
    ASSERT_NE(win, nullptr);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(win)); }, seconds(30)));
    pump_until([] { return false; }, milliseconds(300));
    EXPECT_EQ(window_place_text(place_of(win)), window_place_text(moved)) << "after a new start";
    again.withdraw_main_window();
    ASSERT_TRUE(pump_until([&] { return view_in(win) == nullptr; }, seconds(20)));

    // A place off every screen is not taken: the window opens centred, at the kept size.
    ASSERT_TRUE(write_window_place(home.path() / kWindowPlaceFile, WindowPlace{40000, 40000, 760, 500}));
    gtk_widget_destroy(GTK_WIDGET(win));
    GtkShell third(content);
    third.attach(engine);
    third.create_window();
    third.show_main_window();
    win = window_titled("Prova posto");
    ASSERT_NE(win, nullptr);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(win)); }, seconds(30)));
    pump_until([] { return false; }, milliseconds(300));
    WindowPlace shown = place_of(win);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
    EXPECT_EQ(shown.width, 760);
    EXPECT_EQ(shown.height, 500);
    EXPECT_LT(shown.x, screen.width);
    EXPECT_LT(shown.y, screen.height);
    third.withdraw_main_window();
    ASSERT_TRUE(pump_until([&] { return view_in(win) == nullptr; }, seconds(20)));
    gtk_widget_destroy(GTK_WIDGET(win));

    // A size kept from a larger monitor, since unplugged: the window fits the screen's work
    // area, all of it on the screen.
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
    for (const WindowPlace kept : {WindowPlace{200, 100, 3840, 2100}, WindowPlace{0, 0, 30000, 30000}}) {
        SCOPED_TRACE(window_place_text(kept));
        ASSERT_GT(kept.width, area.width);
        ASSERT_TRUE(write_window_place(home.path() / kWindowPlaceFile, kept));
        GtkShell next(content);
        next.attach(engine);
        next.create_window();
        next.show_main_window();
        win = window_titled("Prova posto");
        ASSERT_NE(win, nullptr);
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(win)); }, seconds(30)));
        pump_until([] { return false; }, milliseconds(300));
        shown = place_of(win);
        EXPECT_GE(shown.x, area.x);
        EXPECT_GE(shown.y, area.y);
        EXPECT_LE(shown.x + shown.width, area.x + area.width);
        EXPECT_LE(shown.y + shown.height, area.y + area.height);
        next.withdraw_main_window();
        ASSERT_TRUE(pump_until([&] { return view_in(win) == nullptr; }, seconds(20)));
        gtk_widget_destroy(GTK_WIDGET(win));
    }
}

// The start-failure box speaks the language of its heading, its close button too (the
// toolkit's own would follow the toolkit's translations, or none).
TEST(GtkShellView, TheStartFailureBoxClosesInTheLanguageOfItsHeading) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    for (std::size_t i = 0; i < kUiLangCount; ++i) {
        const UiLang lang = lang_at(i);
        GtkWidget* box = new_start_failure_box("errore database locale: file is not a database", lang);
        EXPECT_EQ(button_label(GTK_DIALOG(box), GTK_RESPONSE_CLOSE), native_text(Text::DialogClose, lang))
            << kUiLangCodes[i];
        EXPECT_EQ(std::string(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box)) ? "box" : ""), "box");
        gtk_widget_destroy(box);
    }
}

}  // namespace
}  // namespace mvr::shell
