/*
 * Turns a cycle's results into page events and desktop notices, and derives the hashed keys the
 * clash banner uses to tell sets of clashes apart. Notice texts take their language from the
 * locale setting at each call. The notifications setting gates only desktop notices, never events.
 * A notice that fails to show is logged as a warning, while failed emits are dropped.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <span>

#include "api/interface_records.h"
#include "base/log.h"
#include "digest/digest.h"
#include "session/app_state.h"
#include "session/events.h"
#include "session/notifications.h"

namespace mvr {

UiLang current_ui_lang(AppState& state) {
    // The locale is copied out, so the config lock is released before the language is worked out.
    std::optional<std::string> locale = state.config.lock()->locale;
    return lang_from_locale(locale);
}

void notify_new_files(AppHandle& app, std::uint64_t count) {
    const std::string body = new_files_text(current_ui_lang(app.state), count);
    if (auto err = app.notifier.show(kProductName, body))
        logs::get(logs::kLib)->warn("notifica fallita: {}", log_escape(*err));
}

void report_collisions(AppHandle& app, const std::vector<CollisionItem>& collisions) {
    if (collisions.empty()) return;
    (void)app.events.emit(events::kAlertCollision, write_json(collisions));
    bool on = app.state.config.lock()->notifications;
    if (!on) return;
    const std::string body = collisions_text(current_ui_lang(app.state), collisions.size());
    if (auto err = app.notifier.show(kProductName, body))
        logs::get(logs::kLib)->warn("notifica conflitto fallita: {}", log_escape(*err));
}

void report_standing_clashes(AppHandle& app, const std::vector<StandingClash>& standing) {
    (void)app.events.emit(events::kStandingClashes, standing_clashes_json(standing));
}

void report_unfetched(AppHandle& app, std::uint64_t count, const std::optional<AppError>& first) {
    const std::string reason = first ? serialize_app_error(*first) : "null";
    (void)app.events.emit(events::kSyncUnfetched,
                          "{\"count\":" + std::to_string(count) + ",\"reason\":" + reason + "}");
}

namespace {

// The SHA-256 of the distinct texts in byte order, each followed by a NUL.
std::string key_of(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    Sha256 hash;
    // c_str() guarantees a terminating NUL, so size()+1 feeds each text together with its NUL.
    // {"b","a","b"} is hashed as the bytes a, NUL, b, NUL.
    for (const auto& p : paths) hash.update(p.c_str(), p.size() + 1);
    // Nothing only when OpenSSL cannot allocate: no key is like no other.
    return hash.finish().value_or("");
}

}  // namespace

std::string clash_paths_key(std::vector<std::string> paths) { return key_of(std::move(paths)); }

std::string standing_clashes_key(const std::vector<StandingClash>& standing) {
    std::vector<std::string> clashes;
    clashes.reserve(standing.size());
    // No path or digest holds a NUL: joined by one, each clash is its own text.
    for (const auto& c : standing) clashes.push_back(c.item.path + '\0' + c.local_sha256 + '\0' + c.remote_sha256);
    return key_of(std::move(clashes));
}

std::string standing_clashes_json(const std::vector<StandingClash>& standing) {
    std::vector<CollisionItem> first;
    for (std::size_t i = 0; i < std::min(standing.size(), kStandingClashNames); ++i) first.push_back(standing[i].item);
    nlohmann::json item_keys = nlohmann::json::array();
    // first was copied from the front of standing in order, so standing[i] is the clash behind
    // first[i]. Each item key is the key of a one-clash list.
    for (std::size_t i = 0; i < first.size(); ++i) item_keys.push_back(standing_clashes_key({standing[i]}));
    std::vector<std::string> paths;
    paths.reserve(standing.size());
    // The paths key covers every clash, not only the named ones. With 5 clashes, count is 5, items
    // and item_keys hold 3 each, and paths_key hashes all 5 paths.
    for (const auto& c : standing) paths.push_back(c.item.path);
    return fmt::format(R"({{"count":{},"items":{},"key":"{}","item_keys":{},"paths_key":"{}"}})", standing.size(),
                       write_json(first), standing_clashes_key(standing), item_keys.dump(),
                       clash_paths_key(std::move(paths)));
}

}  // namespace mvr
