#pragma once
// The sync engine's desktop notifications and the clash report to the web interface.
#include <cstdint>
#include <string>
#include <vector>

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
void report_standing_clashes(AppHandle& app, const std::vector<CollisionItem>& standing);

}  // namespace mvr
