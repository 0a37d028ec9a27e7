#pragma once
// Loggers of the sync engine by module target; outside texts reach them through log_escape.
#include <spdlog/spdlog.h>

#include "errors/log_escape.h"

#include <string>
#include <string_view>

namespace mvr::synclog {

inline constexpr const char* kLibTarget = "mvr_fetchwell_lib";
inline constexpr const char* kSessionTarget = "mvr_fetchwell_lib::session";
inline constexpr const char* kRetentionTarget = "mvr_fetchwell_lib::retention";

// The logger registered under `target`; created on first use as a copy of the default logger,
// so it writes wherever the program's start-up sent the default one.
spdlog::logger& logger(const char* target);
inline spdlog::logger& lib() { return logger(kLibTarget); }
inline spdlog::logger& session() { return logger(kSessionTarget); }
inline spdlog::logger& retention() { return logger(kRetentionTarget); }

}  // namespace mvr::synclog
