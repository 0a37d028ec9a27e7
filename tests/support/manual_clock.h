#pragma once
// A clock whose time the test sets, and whose sleeps last until the test lets them end.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "session/runtime.h"

namespace mvr::test {

class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t start_unix = 1'800'000'000) : now_(start_unix) {}

    std::int64_t now_unix() override {
        std::lock_guard lk(m_);
        return now_;
    }
    void set_now(std::int64_t t) {
        std::lock_guard lk(m_);
        now_ = t;
    }
    void advance(std::int64_t seconds) {
        std::lock_guard lk(m_);
        now_ += seconds;
    }

    // Records the requested length and waits for release(); the time then moves on by it.
    bool sleep_for(std::chrono::milliseconds d, StopSource& stop) override {
        std::unique_lock lk(m_);
        sleeps_.push_back(d);
        cv_.notify_all();
        while (released_ == 0 && !release_all_) {
            if (stop.stop_requested()) return false;
            cv_.wait_for(lk, std::chrono::milliseconds(5));
        }
        if (released_ > 0) --released_;
        now_ += std::chrono::duration_cast<std::chrono::seconds>(d).count();
        return !stop.stop_requested();
    }

    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lk(m_);
        return sleeps_;
    }
    // Waits (real time, bounded) until `n` sleeps have begun.
    bool wait_for_sleeps(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, limit, [&] { return sleeps_.size() >= n; });
    }
    void release(std::size_t n = 1) {
        std::lock_guard lk(m_);
        released_ += n;
        cv_.notify_all();
    }
    void release_all() {
        std::lock_guard lk(m_);
        release_all_ = true;
        cv_.notify_all();
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::int64_t now_;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::size_t released_ = 0;
    bool release_all_ = false;
};

}  // namespace mvr::test
