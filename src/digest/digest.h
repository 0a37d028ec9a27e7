#pragma once
// SHA-256 of local files and the rule that compares a local file with an announced digest.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/sync_outcome.h"
#include "errors/app_error.h"

namespace mvr {

// SHA-256 of the whole file as 64 lower-case hex digits; `Io` when it cannot be read.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);
// The same for a file already open for reading, read from where its offset stands.
Result<std::string> sha256_fd_hex(int fd);

// Two lower-case hex digits per byte, in byte order.
std::string to_hex_lower(std::span<const std::uint8_t> bytes);
std::string to_hex_lower(std::string_view bytes);

// `Idempotent` when the expected digest equals the local one (ASCII case ignored),
// `Conflict` otherwise, and always `Conflict` when nothing is expected.
SyncOutcome existing_file_outcome(std::string_view local_hex, const std::optional<std::string>& expected_hex);

}  // namespace mvr
