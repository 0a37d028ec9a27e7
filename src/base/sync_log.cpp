/*
 * Returns the spdlog logger for a target; the mutex keeps two first calls from both cloning and
 * registering the same name.
 */
#include "base/sync_log.h"

#include <mutex>

namespace mvr::synclog {

spdlog::logger& logger(const char* target) {
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    if (auto found = spdlog::get(target)) return *found;
    auto made = spdlog::default_logger()->clone(target);
    spdlog::register_logger(made);
    return *made;
}

}  // namespace mvr::synclog
