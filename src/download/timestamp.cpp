/*
 * Formats a time point as UTC text to the second, then adds a 3-, 6- or 9-digit fraction only when
 * nanoseconds remain, then "+00:00".
 */
#include "download/timestamp.h"

#include <cstdio>
#include <ctime>

namespace mvr {

std::string timestamp_text(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns_total / 1'000'000'000;
    std::int64_t ns = ns_total % 1'000'000'000;
    // Division truncates toward zero, so before 1970 the remainder is negative; e.g. -1.5 s gives
    // secs -1 and ns -500000000, moved here to secs -2 and ns 500000000.
    if (ns < 0) {
        ns += 1'000'000'000;
        secs -= 1;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out(buf, static_cast<size_t>(n));
    if (ns != 0) {
        // Picks the shortest exact width: e.g. 1500000 ns is not whole milliseconds but is whole
        // microseconds, so it prints ".001500".
        if (ns % 1'000'000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ns / 1'000'000));
        else if (ns % 1'000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(ns / 1'000));
        else
            n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
        out.append(buf, static_cast<size_t>(n));
    }
    out += "+00:00";
    return out;
}

}  // namespace mvr
