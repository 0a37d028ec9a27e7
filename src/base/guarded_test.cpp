/*
 * Tests Guarded at compile time and at run time. The static checks show that the value is reached
 * only through a handle that cannot be moved, and that a const Guarded yields const access. The
 * runtime tests cover mutual exclusion, shared reading, parts, waiting on a condition variable,
 * and barrier. CountingMutex counts exclusive and shared acquisitions in static counters, so the
 * test that uses it resets them first.
 */
#include "base/guarded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace {

using mvr::Guarded;

// The value is reached through a handle only, and the handle cannot be carried off.
static_assert(!std::is_convertible_v<Guarded<int>&, int&>);
// A Handle owns its lock; if it could be moved, the lock could leave the scope that took it.
static_assert(!std::is_move_constructible_v<Guarded<int>::Handle>);
// Through a const Guarded the handle gives a const reference, so a reader holding a shared lock
// cannot write.
static_assert(std::is_same_v<decltype(*std::declval<const Guarded<int>&>().lock()), const int&>);

// A shared mutex that counts how it is taken, in every instance.
struct CountingMutex {
    void lock() {
        m.lock();
        ++exclusive;
    }
    void unlock() { m.unlock(); }
    void lock_shared() {
        m.lock_shared();
        ++shared;
    }
    void unlock_shared() { m.unlock_shared(); }
    std::shared_mutex m;
    // The counters are static, so every CountingMutex adds to the same totals.
    static inline std::atomic<int> exclusive{0}, shared{0};
};

TEST(Guarded, TwoThreadsIncrementingThroughItGiveTheExactSum) {
    // Each thread does 100000 increments, and a lost update would leave the total short of 200000.
    // One thread goes through lock(), the other through with(), so both paths are tested.
    constexpr int kEach = 100000;
    Guarded<long> counter(0L);
    std::thread a([&] {
        for (int i = 0; i < kEach; ++i) ++*counter.lock();
    });
    std::thread b([&] {
        for (int i = 0; i < kEach; ++i) counter.with([](long& v) { ++v; });
    });
    a.join();
    b.join();
    // as_const selects the const overload of with, which reads through ReadHandle.
    EXPECT_EQ(std::as_const(counter).with([](const long& v) { return v; }), 2L * kEach);
}

TEST(Guarded, ReadersShareTheLockWritersAndPartsTakeItWhole) {
    struct Pair {
        int a = 1;
        std::string b = "x";
    };
    CountingMutex::exclusive = 0;
    CountingMutex::shared = 0;
    Guarded<Pair, CountingMutex> g;
    const auto& reader = g;
    {
        auto r1 = reader.lock();
        // Two shared locks held at once; if lock() const took the mutex exclusively, this line
        // would block forever.
        auto r2 = reader.lock();  // a second reader while the first holds it
        EXPECT_EQ(r1->a + r2->a, 2);
    }
    EXPECT_EQ(reader.with([](const Pair& p) { return p.b; }), "x");
    // Three shared acquisitions: r1, r2 and the read inside with.
    EXPECT_EQ(CountingMutex::shared, 3);
    EXPECT_EQ(CountingMutex::exclusive, 0);

    g.lock()->a = 2;
    auto b = g.part(&Pair::b);
    b.with([](std::string& v) { v.assign(1, 'y'); });
    // Two exclusive acquisitions, one from lock() and one from the part's with: a part locks the
    // whole mutex exclusively.
    EXPECT_EQ(CountingMutex::exclusive, 2);
    EXPECT_EQ(reader.lock()->b, "y");
    EXPECT_EQ(reader.lock()->a, 2);

    // A plain mutex serves readers too, one at a time.
    const Guarded<int> plain(7);
    // With std::mutex, ReaderLock falls back to unique_lock, so a const lock still works.
    EXPECT_EQ(*plain.lock(), 7);
}

TEST(Guarded, AWaitLetsTheLockGoUntilTheValueIsReady) {
    Guarded<std::set<std::string>> in_use;
    std::condition_variable freed;
    in_use.lock()->insert("a");
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // This can only run while the waiter is blocked inside wait, which releases the lock.
        in_use.lock()->erase("a");  // needs the lock the waiter holds between checks
        freed.notify_all();
    });
    {
        auto paths = in_use.lock();
        // The predicate is checked under the lock before blocking and after each wake-up, so a
        // notify that comes before the wait starts is not lost.
        paths.wait(freed, [](const std::set<std::string>& s) { return !s.contains("a"); });
        paths->insert("b");
    }
    holder.join();
    EXPECT_EQ(*std::as_const(in_use).lock(), (std::set<std::string>{"b"}));
}

TEST(Guarded, ABarrierReturnsOnlyOnceTheHolderBeforeItIsDone) {
    Guarded<int> value(0);
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        auto v = value.lock();
        holding = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        *v = 1;
    });
    while (!holding) std::this_thread::yield();
    // The loop above waits until the holder has the lock, or barrier could take it first. barrier
    // then blocks until the holder releases, and the holder writes 1 before that, so the next read
    // sees 1.
    value.barrier();
    EXPECT_EQ(*value.lock(), 1);
    holder.join();
}

}  // namespace
