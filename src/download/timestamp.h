#pragma once
// Time stamps of the local database: RFC 3339 in UTC, "+00:00", fraction only when not zero.
#include <chrono>
#include <string>

namespace mvr {

std::string timestamp_text(std::chrono::system_clock::time_point t);
inline std::string utc_now_text() { return timestamp_text(std::chrono::system_clock::now()); }

}  // namespace mvr
