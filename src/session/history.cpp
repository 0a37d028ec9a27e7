/*
 * Downloads the whole job history in one jobs pass with no day window, then applies the result the
 * way a cycle does and reports each step to the page by events. The session is checked first, the
 * pass runs on a copy of the configuration, and a cut-off pass, an error or an ended session goes
 * through `fail`. Only a complete run logs totals, sweeps retention, syncs partner outputs,
 * notifies, marks the full sync and replaces the stored list, ending with jobs:updated then
 * mirror:history-done.
 */
#include "session/history.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "session/app_state.h"
#include "session/events.h"
#include "session/job_list.h"
#include "session/jobs_pass.h"
#include "session/mirror_cycle.h"
#include "session/notifications.h"
#include "session/partner_outputs.h"
#include "session/session.h"

namespace mvr {

void run_history_download(AppHandle& app) {
    AppState& state = app.state;
    // Each failure path logs the escaped message and sends it as a JSON string; invalid UTF-8 is
    // replaced instead of making dump throw.
    auto fail = [&](const AppError& e) {
        const std::string message = app_error_message(e);
        logs::get(logs::kLib)->warn("download storico fallito: {}", log_escape(message));
        (void)app.events.emit(events::kMirrorHistoryError,
                              nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
    follow_moved_data_folder(state);
    auto session = ensure_session_token(state);
    if (!session.ok()) return fail(session.error());
    // One copy under the lock, so the pass and finish_jobs_pass see the same settings even if they
    // change meanwhile.
    Config snapshot = *state.config.lock();
    logs::get(logs::kSession)->debug("storico: scarico l'intero storico");
    // No day window is sent; the callback gets the running totals after each page, giving one
    // mirror:progress per page.
    auto pass = run_jobs_pass(state, snapshot, *session, std::nullopt, [&](const JobsPass& p) {
        logs::get(logs::kSession)->debug("storico: {} file letti, {} scaricati finora", p.files, p.downloaded);
        (void)app.events.emit(events::kMirrorProgress, write_json(MirrorProgress{p.files, p.downloaded}));
    });
    if (!pass.ok()) return fail(pass.error());
    // A history cut off at the page bound is not the whole history.
    if (pass->cut_off)
        return fail(AppError::backend(fmt::format("mirror: raggiunto il limite di {} pagine", state.max_pages)));
    // Reached only by a complete history: logs the totals and sweeps expired monthly folders when
    // retention is set.
    finish_jobs_pass(state, *pass, snapshot);
    std::vector<JobRow> rows = job_rows_from_map(std::move(pass->map));

    SyncSummary summary;
    summary.collisions = std::move(pass->collisions);
    summary.standing = std::move(pass->standing);
    summary.downloaded = pass->downloaded;
    sync_partner_outputs(std::nullopt, state, summary, session->epoch);
    log_standing_clashes(summary);
    // A session that ended or moved to another epoch during the run turns it into a failure before
    // anything is notified, marked or stored.
    if (!session_still(state, session->epoch)) return fail(AppError::no_session());

    if (summary.downloaded > 0) {
        // Read now, not from the snapshot, so a change made during the run counts.
        bool on = state.config.lock()->notifications;
        if (on) notify_new_files(app, summary.downloaded);
    }
    report_collisions(app, summary.collisions);
    mark_full_sync_done(state, session->epoch, state.now_unix());
    // `full` replaces the list, so jobs no longer in the history drop out of it.
    auto stored = store_job_rows(state, std::move(rows), true);
    (void)app.events.emit(events::kJobsUpdated, write_json(stored));
    (void)app.events.emit(events::kMirrorHistoryDone, "null");
}

}  // namespace mvr
