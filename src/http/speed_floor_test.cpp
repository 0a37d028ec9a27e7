#include "http/speed_floor.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using mvr::SpeedFloor;
using namespace std::chrono_literals;

namespace {

// Feeds a floor of 1 KiB/s over 120 s once a second (as the library calls when little
// moves) with the byte count that `moved_at(second)` gives; the second at which it first
// answers too slow, if it does within `seconds`.
std::optional<int> first_cut(const std::function<std::uint64_t(int)>& moved_at, int seconds) {
    const auto t0 = SpeedFloor::Clock::time_point{} + 1000h;
    SpeedFloor floor(1024, 120s, t0);
    for (int s = 0; s <= seconds; ++s)
        if (floor.too_slow(moved_at(s), t0 + std::chrono::seconds(s))) return s;
    return std::nullopt;
}

}  // namespace

TEST(SpeedFloor, EndsATransferThatAnyWindowFindsTooSlow) {
    struct Case {
        const char* why;
        std::function<std::uint64_t(int)> moved_at;
        std::optional<int> cut;  // the second it is cut at; none: never within 1000 s
    };
    const Case cases[] = {
        {"exactly the floor's speed is enough", [](int s) { return 1024u * s; }, std::nullopt},
        {"nothing at all: cut once the first window is over", [](int) { return 0u; }, 120},
        {"a single byte short over the first window", [](int s) { return s < 120 ? 1024u * s : 1024u * 120 - 1; }, 120},
        // One 8 KiB burst in every 110 s is about 75 B/s, though each burst is fast.
        {"bursts that a few seconds' average would let through", [](int s) { return 8192u * (s / 110 + 1); }, 120},
        {"fast for a long time, then stopped dead: cut a window after the last byte",
         [](int s) { return s < 600 ? 100000u * s : 100000u * 600; }, 720},
        {"fast, then a long trickle of 100 B/s", [](int s) { return s < 300 ? 100000u * s : 30000000u + 100u * s; },
         420},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(first_cut(c.moved_at, 1000), c.cut);
    }
}

// The library counts every followed redirect from 0 again: the restart neither hides a stall
// nor counts the bytes of earlier requests twice.
TEST(SpeedFloor, CountsAcrossTheRestartsOfRedirects) {
    const auto t0 = SpeedFloor::Clock::time_point{} + 1000h;
    SpeedFloor floor(1000, 10s, t0);
    // 6,000 bytes, a redirect, then 3,000 bytes of the next request: 9,000 in the window.
    EXPECT_FALSE(floor.too_slow(6000, t0 + 1s));
    EXPECT_FALSE(floor.too_slow(0, t0 + 2s));
    EXPECT_FALSE(floor.too_slow(3000, t0 + 3s));
    EXPECT_TRUE(floor.too_slow(3000, t0 + 10s));
    // A request that restarts below its predecessor's count still counts what it moved.
    SpeedFloor other(1000, 10s, t0);
    EXPECT_FALSE(other.too_slow(6000, t0 + 1s));
    EXPECT_FALSE(other.too_slow(5000, t0 + 2s));
    EXPECT_FALSE(other.too_slow(5000, t0 + 10s));  // 11,000 bytes in the first 10 s
}

TEST(SpeedFloor, ARateOrWindowOfZeroBoundsNothing) {
    const auto t0 = SpeedFloor::Clock::time_point{} + 1000h;
    SpeedFloor no_rate(0, 10s, t0), no_window(1024, 0s, t0);
    EXPECT_FALSE(no_rate.too_slow(0, t0 + 1000s));
    EXPECT_FALSE(no_window.too_slow(0, t0 + 1000s));
}
