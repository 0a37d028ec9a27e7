#include "session/polling.h"

#include "base/log.h"
#include "session/events.h"
#include "session/notifications.h"

namespace mvr {

std::chrono::seconds poll_interval(std::uint64_t minutes) {
    if (minutes == 0) return std::chrono::seconds(60);
    return std::chrono::seconds(std::min(minutes, POLL_INTERVAL_CAP_MIN) * 60);
}

void poll_once(AppHandle& app, const PollOps& ops) {
    AppState& state = app.state;
    if (state.paused.load(std::memory_order_relaxed)) return;

    // The cycle's requests carry the token of the session in place now, or of a later one.
    const std::uint64_t epoch = state.session_epoch.load();
    auto cycle = ops.run_cycle(state);
    if (cycle.ok()) {
        const SyncSummary& summary = cycle.value();
        logs::get(logs::kLib)->info("polling: {} lavorazioni", summary.jobs.size());
        if (summary.downloaded > 0) {
            bool notify = state.config.lock()->notifications;
            if (notify) ops.notify_new_files(app, summary.downloaded);
        }
        ops.report_collisions(app, summary.collisions);
        report_standing_clashes(app, summary.standing);
        report_unfetched(app, summary.unfetched, summary.first_unfetched);
        if (auto err = app.events.emit(events::kJobsUpdated, json_value(summary.jobs).dump()))
            logs::get(logs::kLib)->warn("emit jobs:updated fallito: {}", log_escape(*err));
        return;
    }

    switch (cycle.error().kind()) {
        case AppError::Kind::NoSession: {
            // Only a session this restore put in place was restored here; one found already
            // there (a sign-in or the page's own restore meanwhile) is not announced again.
            auto restored = ops.restore_session(state);
            if (restored.ok() && restored->put_in && restored->user) {
                logs::get(logs::kLib)->info("autologin differito riuscito");
                (void)app.events.emit(events::kSessionRestored, json_value(*restored->user).dump());
            }
            break;
        }
        case AppError::Kind::Unauthorized: {
            // A request held across a log-out and a new sign-in may be refused after it: that
            // refusal is the old session's and leaves the current one alone.
            if (drop_refused_session(state, epoch))
                logs::get(logs::kLib)->warn("sessione scaduta, riprovo l'autologin al prossimo ciclo");
            else
                logs::get(logs::kLib)->debug("polling: rifiuto di una sessione già chiusa, la sessione attuale resta");
            break;
        }
        default: logs::get(logs::kLib)->warn("polling fallito: {}", log_escape(app_error_message(cycle.error())));
    }
}

void run_poll_loop(AppHandle app, const PollOps& ops) {
    while (!app.runtime.stopping()) {
        poll_once(app, ops);
        std::uint64_t minutes = app.state.config.lock()->poll_interval_min;
        if (!app.runtime.sleep_for(poll_interval(minutes))) return;
    }
}

void start_poll_loop(AppHandle app, PollOps ops) {
    app.runtime.spawn("polling", [app, ops = std::move(ops)] { run_poll_loop(app, ops); });
}

}  // namespace mvr
