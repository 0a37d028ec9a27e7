#pragma once
// Pieces of the command bodies that are worth their own tests: the root-folder check of
// open_folder and the log files of read_logs and export_log.

#include "errors/app_error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mvr::shell {

// The canonical folder of `requested` (a file's parent folder) when it lies inside the
// canonical `root`, whole components compared; otherwise FolderNotFound with `requested`.
Result<std::filesystem::path> ensure_under_root(const std::filesystem::path& root, const std::string& requested);

// Whether a file name has the extension "log" exactly (the part after its last full stop,
// a name whose only full stop is its first character having none).
bool is_log_file_name(std::string_view name);
// The log files of a folder, in listing order; entries that cannot be read are skipped.
std::vector<std::filesystem::path> list_log_files(const std::filesystem::path& folder, std::error_code& ec);
// The one whose name sorts last (byte order), if any.
std::optional<std::filesystem::path> newest_log_file(const std::filesystem::path& folder);

// The last `max_lines` lines of a text, joined by "\n" (a final line ending adds no line,
// "\r\n" counts as one ending).
std::string last_lines(std::string_view text, std::uint64_t max_lines);

}  // namespace mvr::shell
