#pragma once
// The partner outputs pass: output files that partner labs upload for the user's jobs,
// mirrored into the root folder and listed in the table partner_outputs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/interface_records.h"
#include "errors/app_error.h"

namespace mvr {

struct AppState;
struct SyncSummary;

inline constexpr const char* kPartnerFolder = "_da-partner";
inline constexpr std::int64_t kPartnerListLimit = 500;

// Adds the pass's new files and new clashes to `summary`; never fails (problems are logged).
// With `session_epoch` (the sign-in of the cycle around it) the pass runs only for that
// session; after a log-out it ends before its next request or row.
void sync_partner_outputs(std::optional<std::uint32_t> days, AppState& state, SyncSummary& summary,
                          std::optional<std::uint64_t> session_epoch = std::nullopt);

// True when a component is exactly "_da-partner" (case-sensitive).
bool is_partner_output_path(const std::vector<std::string_view>& components);

// The newest 500 recorded outputs, newest first.
Result<std::vector<PartnerOutputRow>> list_partner_output_rows(AppState& state);

// An optional text in debug form for the log: None, or Some("...") with \ and " escaped and
// control characters as escape sequences.
std::string debug_optional_text(const std::optional<std::string>& text);

}  // namespace mvr
