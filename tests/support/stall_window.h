#pragma once
// The time window of the speed bound for a test of it, from this machine as it is now.

#include <algorithm>
#include <chrono>

namespace mvr::test {

// At least `at_least` seconds, and ten times what `one_request` (one request over a new
// connection) takes now. The bound judges each window from the start of a request, its
// connection and TLS handshake in it, so every request that a test does not mean to cut must
// move a window's worth or end within one: with other builds beside the run, under the
// sanitizers, a handshake alone took seconds.
template <typename F>
long stall_window_here(long at_least, F&& one_request) {
    const auto t0 = std::chrono::steady_clock::now();
    one_request();
    const auto took = std::chrono::ceil<std::chrono::seconds>(10 * (std::chrono::steady_clock::now() - t0));
    return std::max<long>(at_least, took.count());
}

}  // namespace mvr::test
