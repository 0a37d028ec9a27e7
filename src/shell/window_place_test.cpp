// The window's place as its file keeps it: what reads back, and what a damaged or foreign file
// gives (nothing, so the window opens where its record says).
#include "shell/window_place.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
}  // namespace mvr::shell
