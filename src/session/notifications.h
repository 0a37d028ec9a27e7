#pragma once
// The sync engine's desktop notifications and the clash report to the web interface.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "download/clash_digests.h"
#include "errors/app_error.h"
#include "language/language.h"

namespace mvr {

inline constexpr const char* kProductName = "Mevrano Fetchwell";

// Body of the notice about newly downloaded files ("✓ 1 new file downloaded", ...).
std::string new_files_text(UiLang lang, std::uint64_t count);
// Body of the notice about files that clash with a different local file of the same name.
std::string collisions_text(UiLang lang, std::uint64_t count);

}  // namespace mvr

namespace mvr {

struct AppState;
struct AppHandle;
struct CollisionItem;

// The language of native texts from the `locale` setting (read under the settings lock).
UiLang current_ui_lang(AppState& state);
// Shows the new-files notice; a failure to show is logged only.
void notify_new_files(AppHandle& app, std::uint64_t count);
// Emits alert:collision with the list and, when notifications are on, shows the clash notice.
// Does nothing for an empty list.
void report_collisions(AppHandle& app, const std::vector<CollisionItem>& collisions);
// Tells the shell which clashes still stand after a cycle (events::kStandingClashes), none included.
void report_standing_clashes(AppHandle& app, const std::vector<StandingClash>& standing);
// Tells the page after every completed cycle how many job files it left unfetched, with the
// first one's reason ({"count": n, "reason": AppError or null}); a count of 0 ends the banner.
void report_unfetched(AppHandle& app, std::uint64_t count, const std::optional<AppError>& first);

// How many clashes the banner names: a list of more shows only their number.
inline constexpr std::size_t kStandingClashNames = 3;
// The payload of events::kStandingClashes: what the clash banner shows, not every path, which
// for thousands of clashes would make every cycle's event hundreds of kilobytes. "count" (the
// clashes), "items" (the first kStandingClashNames of them), "key" (standing_clashes_key,
// which tells one set of clashes from another, a new clash at a known path included),
// "item_keys" (the key of each item alone) and "paths_key" (clash_paths_key of their paths,
// which the shell compares with a list's).
std::string standing_clashes_json(const std::vector<StandingClash>& standing);
// The SHA-256, in lower-case hex, of the distinct clashes in byte order, each as its path, its
// local and its remote digest, each followed by a NUL.
std::string standing_clashes_key(const std::vector<StandingClash>& standing);
// The SHA-256, in lower-case hex, of the distinct paths in byte order, each followed by a NUL
// (which no path holds).
std::string clash_paths_key(std::vector<std::string> paths);

}  // namespace mvr
