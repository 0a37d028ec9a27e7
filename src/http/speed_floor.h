#pragma once
// The least a transfer must move: fewer than `bytes_per_second` for every second of any
// window of `window` ends it. The transfer core (transfer.h) feeds it from the progress
// callback of every transfer of both HTTP clients. The HTTP library's own low-speed check
// averages over a few seconds only, so one burst in every window would keep a trickled
// transfer alive for ever; this one counts what a whole window moved.

#include <chrono>
#include <cstdint>
#include <deque>

namespace mvr {

class SpeedFloor {
public:
    using Clock = std::chrono::steady_clock;

    // A rate or a window of 0 or less bounds nothing.
    SpeedFloor(long bytes_per_second, Clock::duration window, Clock::time_point start = Clock::now())
        : window_(window), step_(window / kMarksPerWindow) {
        if (bytes_per_second > 0 && window > Clock::duration::zero()) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
            need_ = static_cast<std::uint64_t>(bytes_per_second) * static_cast<std::uint64_t>(ms) / 1000;
        }
        marks_.push_back({start, 0});
    }

    // `moved`: the bytes the library counts for the current request, received and sent. The
    // library counts from 0 again for each redirect it follows, so a smaller count than the
    // last one starts a new request. True once the last full window moved too little.
    bool too_slow(std::uint64_t moved, Clock::time_point now = Clock::now()) {
        if (need_ == 0) return false;
        total_ += moved >= last_moved_ ? moved - last_moved_ : moved;
        last_moved_ = moved;
        if (now - marks_.back().at >= step_) marks_.push_back({now, total_});
        // The newest mark at least a window old is all that is needed of the past: what moved
        // since then is at least what the last window moved.
        const auto window_start = now - window_;
        while (marks_.size() > 1 && marks_[1].at <= window_start) marks_.pop_front();
        return marks_.front().at <= window_start && total_ - marks_.front().total < need_;
    }

private:
    // Marks are kept a 64th of the window apart: memory stays flat however often the library
    // calls, and a transfer that stops ends at most that much (and the library's pause
    // between calls, a second at most) after its window.
    static constexpr int kMarksPerWindow = 64;
    struct Mark {
        Clock::time_point at;
        std::uint64_t total;
    };
    Clock::duration window_;
    Clock::duration step_;
    std::uint64_t need_ = 0;  // what a whole window must move
    std::deque<Mark> marks_;
    std::uint64_t total_ = 0;
    std::uint64_t last_moved_ = 0;
};

}  // namespace mvr
