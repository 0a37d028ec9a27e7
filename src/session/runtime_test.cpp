/*
 * Checks that a long sleep and a throwing task do not hold up a quick task, and that shutdown runs
 * its hooks, ends the one-hour sleep early and refuses later spawns and sleeps.
 */
#include "session/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

using namespace std::chrono_literals;

TEST(Runtime, WaitingTasksDoNotHoldUpOthersAndShutdownEndsSleeps) {
    mvr::Runtime rt;
    std::atomic<bool> slept_out{false}, quick_done{false};
    ASSERT_TRUE(rt.spawn("long sleep", [&] { slept_out = rt.sleep_for(std::chrono::hours(1)); }));
    ASSERT_TRUE(rt.spawn("thrower", [] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(rt.spawn("quick", [&] { quick_done = true; }));
    // Polls for at most about 2000 ms; if the sleeper blocked the others, the quick flag would
    // stay false.
    for (int i = 0; i < 2000 && !quick_done; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(quick_done);
    for (int i = 0; i < 2000 && rt.running() > 1; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(rt.running(), 1u);  // the sleeper; the throwing task ended alone

    bool hook_ran = false;
    rt.on_shutdown([&] { hook_ran = true; });
    auto start = std::chrono::steady_clock::now();
    rt.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(hook_ran);
    EXPECT_FALSE(slept_out);
    EXPECT_TRUE(rt.stopping());
    EXPECT_FALSE(rt.spawn("late", [] {}));
    EXPECT_FALSE(rt.sleep_for(1ms));
}
