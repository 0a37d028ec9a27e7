#pragma once
// Logging for every component (the engine, the settings, the update and the shell): one
// spdlog logger per module target, looked up in spdlog's registry, so a logger registered
// under a target (a test's capture) gets that target's lines. Texts that come from outside
// go through log_escape (base/log_escape.h) before they reach a log line.
//
// Header-only on purpose: any component can include it without linking the shell. The
// shell installs the outputs and the filter at start (shell/logging.h); before that, and in
// tests, loggers write to the standard error stream at the info level.
//
//   mvr::logs::get(mvr::logs::kSession)->warn("download fallito: {}", mvr::log_escape(name));

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/log_escape.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace mvr::logs {

inline constexpr const char* kLib = "mvr_fetchwell_lib";
inline constexpr const char* kSession = "mvr_fetchwell_lib::session";
inline constexpr const char* kRetention = "mvr_fetchwell_lib::retention";
inline constexpr const char* kUpdate = "mvr_fetchwell_lib::update";
inline constexpr const char* kConfig = "mvr_fetchwell_lib::config";

// Makes a logger for a target that has none yet. The shell replaces it once the outputs
// exist; guarded by factory_mutex().
using LoggerFactory = std::function<std::shared_ptr<spdlog::logger>(const std::string& target)>;

inline std::mutex& factory_mutex() {
    static std::mutex m;
    return m;
}
inline LoggerFactory& factory() {
    static LoggerFactory f;
    return f;
}

// Opens the log files again at their paths, for when the folder they lie in was moved or
// deleted while the program ran. The shell sets it when it installs the log file.
inline std::function<void()>& log_reopener() {
    static std::function<void()> f;
    return f;
}
inline void reopen_log_files() {
    std::function<void()> reopen;
    {
        std::lock_guard<std::mutex> lock(factory_mutex());
        reopen = log_reopener();
    }
    if (reopen) reopen();
}

// The logger of a module target, created on first use.
inline std::shared_ptr<spdlog::logger> get(const std::string& target) {
    if (auto l = spdlog::get(target)) return l;
    std::lock_guard<std::mutex> lock(factory_mutex());
    if (auto l = spdlog::get(target)) return l;
    std::shared_ptr<spdlog::logger> l;
    if (factory()) {
        l = factory()(target);
    } else {
        l = std::make_shared<spdlog::logger>(target, std::make_shared<spdlog::sinks::stderr_sink_mt>());
        l->set_level(spdlog::level::info);
    }
    spdlog::register_logger(l);
    return l;
}

}  // namespace mvr::logs
