#pragma once
// Removal of expired month folders (<name>/<year>/<month>) under the root folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/guarded.h"
#include "db/database.h"

namespace mvr {

// Sweeps the month folders that lie before the last `retention_months` months, the current
// month (year, month 1-12) included. Only files that the store records as downloaded to their
// path, and that still hold the recorded content, are removed, then the folders that this leaves
// empty; anything else in them (the user's files, a clash's local side, links) stays, and is
// logged once. Returns how many month folders went entirely; never fails. Nothing is followed
// through a link and nothing outside `root` is ever removed. An empty or relative root sweeps
// nothing.
std::uint64_t sweep_retention(const std::filesystem::path& root, std::uint32_t retention_months, std::int32_t year,
                              std::uint32_t month, GuardedRef<Database> db);

// Whether a file at `rel` below the root lies in a month folder that the sweep with these
// settings sweeps: a pass does not fetch what its own sweep would remove.
bool in_expired_month(std::string_view rel, std::uint32_t retention_months, std::int32_t year, std::uint32_t month);

// Folder names of the layout: a signed 32-bit year, an unsigned 32-bit month (any value).
std::optional<std::int32_t> parse_year_folder(std::string_view name);
std::optional<std::uint32_t> parse_month_folder(std::string_view name);

}  // namespace mvr
