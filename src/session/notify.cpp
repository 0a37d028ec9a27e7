#include <openssl/evp.h>

#include <fmt/format.h>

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

void report_standing_clashes(AppHandle& app, const std::vector<CollisionItem>& standing) {
    (void)app.events.emit(events::kStandingClashes, standing_clashes_json(standing));
}

void report_unfetched(AppHandle& app, std::uint64_t count, const std::optional<AppError>& first) {
    const std::string reason = first ? serialize_app_error(*first) : "null";
    (void)app.events.emit(events::kSyncUnfetched,
                          "{\"count\":" + std::to_string(count) + ",\"reason\":" + reason + "}");
}

std::string clash_paths_key(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    bool fine = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
    for (const auto& p : paths) fine = fine && EVP_DigestUpdate(md.get(), p.c_str(), p.size() + 1) == 1;
    fine = fine && EVP_DigestFinal_ex(md.get(), digest, &len) == 1;
    if (!fine) return {};  // only when OpenSSL cannot allocate: no key is like no other
    return to_hex_lower(std::span<const std::uint8_t>(digest, len));
}

std::string standing_clashes_json(const std::vector<CollisionItem>& standing) {
    std::vector<std::string> paths;
    paths.reserve(standing.size());
    for (const auto& c : standing) paths.push_back(c.path);
    const std::vector<CollisionItem> first(
        standing.begin(),
        standing.begin() + static_cast<std::ptrdiff_t>(std::min(standing.size(), kStandingClashNames)));
    return fmt::format(R"({{"count":{},"items":{},"key":"{}"}})", standing.size(), write_json(first),
                       clash_paths_key(std::move(paths)));
}

}  // namespace mvr
