/*
 * Runs one sync cycle of the signed-in account on the calling thread. It picks the day window from
 * when the last full cycle started, then reads the jobs mirror with a fixed config snapshot and
 * finishes that pass. It turns the job map into rows, adds the partner outputs to the same
 * summary, and stores the rows only if the session it started with is still current.
 */
#include "session/mirror_cycle.h"

#include "base/log.h"
#include "session/app_state.h"
#include "session/job_list.h"
#include "session/jobs_pass.h"
#include "session/partner_outputs.h"
#include "session/session.h"

#include <filesystem>
#include <system_error>

namespace mvr {

CycleWindow cycle_window(std::uint32_t sync_window_days, std::int64_t now, std::int64_t last_full_sync_at) {
    const std::uint32_t window = sync_window_days == 0 ? 1 : sync_window_days;
    std::int64_t since = 0;
    // A difference beyond 64 bits is far more than a day in either direction.
    const bool overflow = __builtin_sub_overflow(now, last_full_sync_at, &since);
    // When the subtraction overflows, the sign of the gap decides: now=INT64_MAX with
    // last=INT64_MIN is full, and the reverse is not. Otherwise a gap of 86399 s gives 1 day and
    // one of 86400 s gives the full setting.
    const bool full = overflow ? now > last_full_sync_at : since >= FULL_SYNC_PERIOD_S;
    return {full ? window : 1u, full};
}

void log_standing_clashes(const SyncSummary& summary) {
    if (summary.standing.empty()) return;
    logs::get(logs::kSession)
        ->info("mirror: {} conflitti ancora aperti (nel log per nome quando nuovi o cambiati, e una volta al giorno)",
               summary.standing.size());
}

Result<SyncSummary> run_mirror_cycle(AppState& state) {
    follow_moved_data_folder(state);
    std::uint32_t window_setting = state.config.lock()->sync_window_days;
    const std::int64_t start = state.now_unix();
    const CycleWindow w = cycle_window(window_setting, start, state.last_full_sync_at.load(std::memory_order_relaxed));

    const SessionToken session = MVR_TRY(ensure_session_token(state));
    Config snapshot = *state.config.lock();

    JobsPass pass = MVR_TRY(run_jobs_pass(state, snapshot, session, w.days));
    finish_jobs_pass(state, pass, snapshot);
    std::vector<JobRow> rows = job_rows_from_map(std::move(pass.map));
    // A failed page has already returned through MVR_TRY, so the full cycle stays due and the
    // stored list is untouched.
    if (w.full) mark_full_sync_done(state, session.epoch, start);

    SyncSummary summary;
    summary.collisions = std::move(pass.collisions);
    summary.standing = std::move(pass.standing);
    summary.downloaded = pass.downloaded;
    summary.unfetched = pass.unfetched;
    summary.first_unfetched = std::move(pass.first_unfetched);
    sync_partner_outputs(w.days, state, summary, session.epoch);
    log_standing_clashes(summary);
    // A folder button opens what is there: a job none of whose files has landed has no folder.
    for (auto& row : rows) {
        std::error_code ec;
        // With the error_code overload, an unreadable path counts as not a directory, and its
        // button is dropped instead of throwing.
        if (row.folder && !std::filesystem::is_directory(*row.folder, ec)) row.folder.reset();
    }
    // A log-out meanwhile: the list of the session that ended is not stored.
    if (!session_still(state, session.epoch)) return AppError::no_session();
    // w.full makes the store replace the list; otherwise the rows merge into it.
    summary.jobs = store_job_rows(state, std::move(rows), w.full);
    return summary;
}

}  // namespace mvr
