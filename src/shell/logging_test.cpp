/*
 * Checks the logging module end to end: the line layout, the filter directives, escaping of
 * message text, and the daily file's naming, appending and pruning. It also checks the installed
 * outputs with GLib messages, the config loader and a moved log folder. Times are built in UTC by
 * the at helper and fed in as log_msg values, so results depend neither on the clock nor on the
 * local zone. Tests that change TZ, HOME or NO_COLOR clear or restore them before they end.
 */
#include "shell/logging.h"

#include "base/log.h"
#include "config/config.h"
#include "shell/test_host.h"
#include "support/temp_dir.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace mvr::logs {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using spdlog::level::level_enum;

// Calendar fields pass through sys_days, giving a UTC instant with no time zone involved.
// Microseconds are added last so the fractional part of the stamp can be tested.
system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
    auto days = sys_days{year{y} / month{mo} / day{d}};
    return days + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// A log_msg with an empty source location; target becomes the logger name that format_line prints.
spdlog::details::log_msg msg(system_clock::time_point t, const char* target, level_enum l, const char* text) {
    spdlog::details::log_msg m(t, spdlog::source_loc{}, target, l, text);
    return m;
}

// Covers each level's five-wide text, so info and warn show a leading space. For the coloured form
// it checks only that an escape and the level text are present, not which colour is used.
TEST(LogLine, HasUtcStampPaddedLevelTargetAndMessage) {
    auto t = at(2025, 3, 1, 7, 5, 9, 42);
    EXPECT_EQ(format_line(msg(t, "mvr_fetchwell_lib", level_enum::info, "polling sospeso"), false),
              "2025-03-01T07:05:09.000042Z  INFO mvr_fetchwell_lib: polling sospeso\n");
    EXPECT_EQ(format_line(msg(t, "x", level_enum::warn, "w"), false), "2025-03-01T07:05:09.000042Z  WARN x: w\n");
    EXPECT_EQ(format_line(msg(t, "x", level_enum::err, "e"), false), "2025-03-01T07:05:09.000042Z ERROR x: e\n");
    EXPECT_EQ(format_line(msg(t, "x", level_enum::debug, "d"), false), "2025-03-01T07:05:09.000042Z DEBUG x: d\n");
    EXPECT_EQ(format_line(msg(t, "x", level_enum::trace, "t"), false), "2025-03-01T07:05:09.000042Z TRACE x: t\n");
    std::string coloured = format_line(msg(t, "x", level_enum::info, "i"), true);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
    EXPECT_NE(coloured.find(" INFO"), std::string::npos);
}

// Each case passes through from_env_value, so invalid values fall back to info instead of failing.
// The mixed case shows a longer target (trace) winning over its prefix (error). A target that
// matches no directive takes the bare level.
TEST(LogFilter, DirectivesAndFallback) {
    struct Case {
        const char* value;
        const char* target;
        level_enum expected;
    };
    const Case cases[] = {
        {nullptr, "mvr_fetchwell_lib", level_enum::info},
        {"", "mvr_fetchwell_lib", level_enum::info},
        {"debug", "mvr_fetchwell_lib::session", level_enum::debug},
        {"DEBUG", "Gtk", level_enum::debug},
        {"verbose", "mvr_fetchwell_lib", level_enum::info},                      // not a level
        {"info,mvr_fetchwell_lib=loud", "mvr_fetchwell_lib", level_enum::info},  // one bad directive spoils all
        {"mvr_fetchwell_lib", "mvr_fetchwell_lib", level_enum::info},            // a target needs a level
        {"warn,mvr_fetchwell_lib::session=debug", "mvr_fetchwell_lib::session", level_enum::debug},
        {"warn,mvr_fetchwell_lib::session=debug", "mvr_fetchwell_lib", level_enum::warn},
        {"warn,mvr_fetchwell_lib=error,mvr_fetchwell_lib::update=trace", "mvr_fetchwell_lib::update",
         level_enum::trace},
        {"warn,mvr_fetchwell_lib=error,mvr_fetchwell_lib::update=trace", "mvr_fetchwell_lib::session", level_enum::err},
        {"mvr_fetchwell_lib=debug", "WebKit", level_enum::off},  // no bare level: others off
        {" error , Gtk = debug ", "Gtk", level_enum::debug},
        {"off", "mvr_fetchwell_lib", level_enum::off},
    };
    for (const auto& c : cases) {
        auto f = LogFilter::from_env_value(c.value);
        EXPECT_EQ(f.level_for(c.target), c.expected) << (c.value ? c.value : "(unset)") << " / " << c.target;
    }
}

TEST(Escape, ControlCharactersAndInvalidBytes) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain àé 模型.stl", "plain àé 模型.stl"},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {std::string("nul\0x", 5), "nul\\0x"},
        {"esc\x1b[31m", "esc\\u{1b}[31m"},
        {"del\x7f", "del\\u{7f}"},
        {"back\\slash", "back\\slash"},
        {"c1\xc2\x85", "c1\\u{85}"},
        {"ls\xe2\x80\xa8", "ls\\u{2028}"},
        {"bad\xff\xc3", "bad\\xff\\xc3"},
        {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
        // Cut to kLogTextMax bytes at a whole character or escape, marked with an ellipsis.
        {std::string(kLogTextMax, 'a'), std::string(kLogTextMax, 'a')},
        {std::string(1 << 20, 'a'), std::string(kLogTextMax, 'a') + "…"},
        {std::string(kLogTextMax - 1, 'a') + "é", std::string(kLogTextMax - 1, 'a') + "…"},
        {std::string(kLogTextMax - 2, 'a') + "\n", std::string(kLogTextMax - 2, 'a') + "\\n"},
        {std::string(kLogTextMax - 3, 'a') + "\x1b", std::string(kLogTextMax - 3, 'a') + "…"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_escape(c.in), c.out) << c.in.substr(0, 40);
}

TEST(DailyFile, NameByUtcDateAppendAndSwitchAtUtcMidnight) {
    test::TempDir dir;
    auto day1 = at(2025, 2, 28, 23, 30, 0, 0);
    {
        DailyFileSink sink(dir.path(), "mvr-fetchwell", "log", 30, day1);
        EXPECT_EQ(sink.current_file().filename(), "mvr-fetchwell.2025-02-28.log");
        sink.log(msg(day1, "mvr_fetchwell_lib", level_enum::info, "first start"));
    }
    {
        // A second start on the same UTC day appends; the local time zone plays no part.
        setenv("TZ", "Asia/Tokyo", 1);
        tzset();
        DailyFileSink sink(dir.path(), "mvr-fetchwell", "log", 30, day1 + minutes(20));
        sink.log(msg(day1 + minutes(20), "mvr_fetchwell_lib", level_enum::info, "second start"));
        sink.log(msg(day1 + minutes(31), "mvr_fetchwell_lib", level_enum::info, "after midnight"));
        EXPECT_EQ(sink.current_file().filename(), "mvr-fetchwell.2025-03-01.log");
        unsetenv("TZ");
        tzset();
    }
    // Each file's lines are joined with '|' so its whole content is compared as one string.
    std::ifstream a(dir / "mvr-fetchwell.2025-02-28.log"), b(dir / "mvr-fetchwell.2025-03-01.log");
    std::string la, lb, l;
    while (std::getline(a, l)) la += l + "|";
    while (std::getline(b, l)) lb += l + "|";
    EXPECT_EQ(la,
              "2025-02-28T23:30:00.000000Z  INFO mvr_fetchwell_lib: first start|"
              "2025-02-28T23:50:00.000000Z  INFO mvr_fetchwell_lib: second start|");
    EXPECT_EQ(lb, "2025-03-01T00:01:00.000000Z  INFO mvr_fetchwell_lib: after midnight|");
}

TEST(DailyFile, ThirtyFirstFileRemovesTheOldestByCreation) {
    test::TempDir dir;
    // Created in this order (birth time), with names that do not sort that way; the
    // change times follow the same order for file systems without a birth time.
    std::vector<std::string> names;
    // The names count down from 40 to 11, so sorting by name would pick the wrong file. utime
    // gives rising modification times for file systems that keep no birth time.
    for (int i = 0; i < 30; ++i) names.push_back("mvr-fetchwell.2024-" + std::to_string(40 - i) + ".log");
    for (size_t i = 0; i < names.size(); ++i) {
        std::ofstream(dir / names[i]) << "x\n";
        struct utimbuf times {
            static_cast<time_t>(1000000 + i), static_cast<time_t>(1000000 + i)
        };
        utime((dir / names[i]).c_str(), &times);
        std::this_thread::sleep_for(milliseconds(10));  // past the coarse clock tick of file times
    }
    fs::create_directory(dir / "mvr-fetchwell.folder.log");  // folders do not count
    std::ofstream(dir / "other.txt") << "x";                 // nor other files
    // With 30 as the maximum, opening prunes to 29 older files, so exactly one file, the first
    // created, is removed before the new file opens.
    DailyFileSink sink(dir.path(), "mvr-fetchwell", "log", 30, at(2025, 1, 1, 0, 0, 0, 0));
    EXPECT_FALSE(fs::exists(dir / names[0]));
    for (size_t i = 1; i < names.size(); ++i) EXPECT_TRUE(fs::exists(dir / names[i])) << names[i];
    EXPECT_TRUE(fs::exists(sink.current_file()));
    EXPECT_TRUE(fs::exists(dir / "mvr-fetchwell.folder.log"));
    EXPECT_TRUE(fs::exists(dir / "other.txt"));
}

// An entry whose time cannot be read stays; the oldest readable ones go in its place.
TEST(DailyFile, PruningPassesOverAnEntryItCannotRead) {
    test::TempDir dir;
    // Five files numbered 00 to 04.
    for (int i = 0; i < 5; ++i) std::ofstream(dir / ("mvr-fetchwell.2024-0" + std::to_string(i) + ".log")) << "x\n";
    const fs::path unreadable = dir / "mvr-fetchwell.2024-00.log";
    auto time_of = [&](const fs::path& p) -> std::optional<std::chrono::system_clock::time_point> {
        if (p == unreadable) return std::nullopt;
        // Character 20 of each filename is the digit after "2024-0", used here as a time in
        // seconds, so 01 is the oldest readable file.
        return std::chrono::system_clock::time_point(seconds(p.filename().string()[20] - '0'));
    };
    // Four readable files with keep 2 lose two, 01 and 02. File 00 stays, although its number is
    // the smallest.
    prune_log_files(dir.path(), "mvr-fetchwell", "log", 2, time_of);
    EXPECT_TRUE(fs::exists(unreadable));
    EXPECT_FALSE(fs::exists(dir / "mvr-fetchwell.2024-01.log"));
    EXPECT_FALSE(fs::exists(dir / "mvr-fetchwell.2024-02.log"));
    EXPECT_TRUE(fs::exists(dir / "mvr-fetchwell.2024-03.log"));
    EXPECT_TRUE(fs::exists(dir / "mvr-fetchwell.2024-04.log"));
}

TEST(Install, FileWithoutColoursFilterAndLibraryMessages) {
    test::TempDir dir;
    {
        // With the filter unset (info), the debug lines of both the program and GLib are dropped.
        // The info line and GLib's warning appear under their own targets, and the captured text
        // carries no escape sequences.
        test::LogCapture cap(dir.path(), nullptr);  // unset: info
        get(kLib)->debug("voce menu tray non gestita: x");
        get(kLib)->info("visible line");
        g_log("Gtk", G_LOG_LEVEL_WARNING, "a library warning");
        g_log("Gtk", G_LOG_LEVEL_DEBUG, "a library debug line");
        std::string t = cap.text();
        EXPECT_NE(t.find(" INFO mvr_fetchwell_lib: visible line\n"), std::string::npos);
        EXPECT_NE(t.find(" WARN Gtk: a library warning\n"), std::string::npos);
        EXPECT_EQ(t.find("non gestita"), std::string::npos);
        EXPECT_EQ(t.find("library debug"), std::string::npos);
        EXPECT_EQ(t.find("\x1b["), std::string::npos);
    }
    test::TempDir dir2;
    // With "debug", the dropped kinds of line come through, GLib's debug message under its domain
    // Gtk.
    test::LogCapture cap(dir2.path(), "debug");
    get(kLib)->debug("voce menu tray non gestita: x");
    g_log("Gtk", G_LOG_LEVEL_DEBUG, "a library debug line");
    EXPECT_TRUE(cap.contains("DEBUG mvr_fetchwell_lib: voce menu tray non gestita: x\n"));
    EXPECT_TRUE(cap.contains("DEBUG Gtk: a library debug line\n"));
}

// The engine, the settings and the shell log through one facade: each line reaches the
// installed outputs under its own target, at the level the filter gives that target.
TEST(Install, EngineSettingsAndShellLinesTakeTheirTargetsLevel) {
    // Each case's fields say which lines must appear. In the first, warn is the default and
    // session is raised to debug, so the shell's info line is dropped. In the second, config is
    // set to error, hiding the warning load_config gives for unreadable JSON, and session is held
    // at warn.
    struct Case {
        const char* filter;
        bool session_debug, session_warn, config_warn, shell_info, shell_warn;
    };
    const Case cases[] = {
        {"warn,mvr_fetchwell_lib::session=debug", true, true, true, false, true},
        {"info,mvr_fetchwell_lib::config=error,mvr_fetchwell_lib::session=warn", false, true, false, true, true},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        test::LogCapture cap(dir.path() / "logs", c.filter);
        get(kSession)->debug("pagina del mirror");
        get(kSession)->warn("file non scaricato");
        const fs::path file = dir.path() / "config.json";
        // Broken JSON makes load_config log a warning under the config target.
        std::ofstream(file) << "{ not json";
        load_config(file, "/d");
        get(kLib)->info("polling ripreso");
        get(kLib)->warn("apri cartella fallito");
        EXPECT_EQ(cap.contains("DEBUG mvr_fetchwell_lib::session: pagina del mirror\n"), c.session_debug) << c.filter;
        EXPECT_EQ(cap.contains(" WARN mvr_fetchwell_lib::session: file non scaricato\n"), c.session_warn) << c.filter;
        EXPECT_EQ(cap.contains(" WARN mvr_fetchwell_lib::config: config.json illeggibile"), c.config_warn) << c.filter;
        EXPECT_EQ(cap.contains(" INFO mvr_fetchwell_lib: polling ripreso\n"), c.shell_info) << c.filter;
        EXPECT_EQ(cap.contains(" WARN mvr_fetchwell_lib: apri cartella fallito\n"), c.shell_warn) << c.filter;
    }
}

// The data folder moved or deleted while the program runs: once told, the log goes on in a
// file at its path, not in the moved one.
TEST(Install, LogFileFollowsAMovedOrDeletedFolder) {
    test::TempDir home;
    const fs::path folder = home / "Mevrano/.mvr/logs";
    fs::create_directories(folder);
    test::LogCapture cap(folder, "info");
    get(kLib)->info("before the move");
    // Renaming the top folder moves the open file with it. After reopen_log_files, the capture at
    // the old path sees only later lines, and the moved files keep only the earlier one.
    fs::rename(home / "Mevrano", home / "moved");
    reopen_log_files();
    get(kLib)->info("after the move");
    EXPECT_TRUE(cap.contains("after the move"));
    EXPECT_FALSE(cap.contains("before the move"));
    std::string moved;
    for (const auto& e : fs::directory_iterator(home / "moved/.mvr/logs")) {
        std::ifstream in(e.path());
        moved.append(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(moved.find("before the move"), std::string::npos);
    EXPECT_EQ(moved.find("after the move"), std::string::npos);

    // Once the whole tree is deleted, reopening recreates the folder, so logging continues at the
    // same path.
    fs::remove_all(home / "Mevrano");
    reopen_log_files();
    get(kLib)->info("after the removal");
    EXPECT_TRUE(cap.contains("after the removal"));
}

// Without HOME the log goes to the folder of the user's entry in the password database.
TEST(Install, WithoutHomeTheUsersEntryNamesTheFolder) {
    // HOME is saved and restored at the end. Unset and empty HOME both fall back to the password
    // database entry, while any other value is used as given.
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    struct passwd* pw = getpwuid(getuid());
    ASSERT_TRUE(pw && pw->pw_dir && *pw->pw_dir);
    const fs::path entry = pw->pw_dir;
    unsetenv("HOME");
    EXPECT_EQ(setup_from_env().log_folder, entry / "Mevrano/.mvr/logs");
    setenv("HOME", "", 1);
    EXPECT_EQ(setup_from_env().log_folder, entry / "Mevrano/.mvr/logs");
    setenv("HOME", "/elsewhere", 1);
    EXPECT_EQ(setup_from_env().log_folder, fs::path("/elsewhere/Mevrano/.mvr/logs"));
    if (old)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
    // NO_COLOR disables colour only when it is non-empty.
    setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(setup_from_env().console_colour);
    setenv("NO_COLOR", "", 1);
    EXPECT_TRUE(setup_from_env().console_colour);
    unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace mvr::logs
