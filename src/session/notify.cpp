#include "api/interface_records.h"
#include "base/log.h"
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
    (void)app.events.emit(events::kStandingClashes, write_json(standing));
}

}  // namespace mvr
