#pragma once
// Loggers of the sync engine by module target, and the escaping of outside texts for the log.
#include <spdlog/spdlog.h>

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

// A text from outside (file name, path, server reply) with control characters written as
// escape sequences, so that it cannot forge or break log lines.
std::string escaped(std::string_view text);

}  // namespace mvr::synclog
