// The window's place as its file keeps it: what reads back, and what a damaged or foreign file
// gives (nothing, so the window opens where its record says).
#include "shell/window_place.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace mvr::shell {
namespace {

TEST(WindowPlace, ReadsBackWhatWasWrittenAndNothingElse) {
    test::TempDir dir("mvr-window-place");
    const auto file = dir.path() / kWindowPlaceFile;
    EXPECT_EQ(read_window_place(file), std::nullopt);  // no file yet
    const WindowPlace place{-40, 1210, 800, 600};
    ASSERT_TRUE(write_window_place(file, place));
    EXPECT_EQ(read_window_place(file), place);
    EXPECT_TRUE(write_window_place(file, WindowPlace{10, 20, 720, 480}));  // over the old one
    EXPECT_EQ(read_window_place(file), (WindowPlace{10, 20, 720, 480}));
    // A folder that is gone: nothing written, nothing thrown.
    EXPECT_FALSE(write_window_place(dir.path() / "gone" / kWindowPlaceFile, place));

    const char* refused[] = {
        "",
        "not json",
        "[1,2,3,4]",
        R"({"x":1,"y":2,"width":3})",
        R"({"x":1,"y":2,"width":0,"height":480})",
        R"({"x":1,"y":2,"width":-5,"height":480})",
        R"({"x":1.5,"y":2,"width":720,"height":480})",
        R"({"x":"1","y":2,"width":720,"height":480})",
        R"({"x":1,"y":2,"width":720,"height":99999999999})",
        R"({"x":-100001,"y":2,"width":720,"height":480})",
    };
    for (const char* text : refused) EXPECT_EQ(parse_window_place(text), std::nullopt) << text;
    EXPECT_EQ(parse_window_place(R"({"height":480,"width":720,"y":-3,"x":7,"other":true})"),
              (WindowPlace{7, -3, 720, 480}));
}

// What lies at the name is read only when it is a small regular file of its own: a file far
// longer than a place, a link (to /dev/zero, or to a good file) and a FIFO are ignored at once,
// without filling the memory or waiting for a writer.
TEST(WindowPlace, ReadsOnlyASmallRegularFile) {
    test::TempDir dir("mvr-window-place");
    const auto file = dir.path() / kWindowPlaceFile;
    const auto good = dir.path() / "good.json";
    ASSERT_TRUE(write_window_place(good, WindowPlace{10, 20, 720, 480}));
    struct Case {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"a link to a place", [&] { std::filesystem::create_symlink(good, file); }},
        {"a place padded past 4 KiB",
         [&] {
             std::ofstream(file) << window_place_text(WindowPlace{10, 20, 720, 480}) << std::string(8192, ' ');
         }},
        {"300 MB",
         [&] {
             std::ofstream(file) << window_place_text(WindowPlace{10, 20, 720, 480});
             std::filesystem::resize_file(file, 300u << 20);
         }},
        {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a folder", [&] { std::filesystem::create_directory(file); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(file);
        c.plant();
        EXPECT_EQ(read_window_place(file), std::nullopt);
    }
    // The place is written over whatever was planted, never through it.
    std::filesystem::remove_all(file);
    std::filesystem::create_symlink(good, file);
    ASSERT_TRUE(write_window_place(file, WindowPlace{1, 2, 300, 200}));
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(read_window_place(good), (WindowPlace{10, 20, 720, 480}));
    EXPECT_EQ(read_window_place(file), (WindowPlace{1, 2, 300, 200}));
}

// A place kept from a larger screen fits the work area it is restored to.
TEST(WindowPlace, FitsTheWorkArea) {
    const WindowPlace area{0, 30, 1280, 770};  // a 1280 x 800 screen under a top panel
    struct Case {
        WindowPlace kept, shown;
    } cases[] = {
        {{100, 100, 800, 600}, {100, 100, 800, 600}}, {{200, 100, 3840, 2100}, {0, 30, 1280, 770}},
        {{0, 0, 30000, 30000}, {0, 30, 1280, 770}},   {{900, 500, 800, 600}, {480, 200, 800, 600}},
        {{-300, -50, 800, 600}, {0, 30, 800, 600}},
    };
    for (const auto& c : cases) EXPECT_EQ(fit_window_place(c.kept, area), c.shown) << window_place_text(c.kept);
}

}  // namespace
}  // namespace mvr::shell
