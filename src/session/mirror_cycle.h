#pragma once
// One regular sync of the signed-in account: the jobs mirror page by page, the downloads of
// wanted files, the retention sweep, the partner outputs and the stored job list.
#include <cstdint>
#include <optional>
#include <vector>

#include "api/interface_records.h"
#include "download/clash_digests.h"
#include "errors/app_error.h"

namespace mvr {

struct AppState;

inline constexpr std::int64_t FULL_SYNC_PERIOD_S = 86400;

struct SyncSummary {
    std::vector<JobRow> jobs;                 // the stored job list after the cycle
    std::vector<CollisionItem> collisions;    // new clashes: jobs pass first, then partner outputs
    std::uint64_t downloaded = 0;             // files newly written by both passes
    std::vector<StandingClash> standing;      // every clash that still stands, new or known: both passes
    std::uint64_t unfetched = 0;              // job files left unfetched (the next cycle tries again)
    std::optional<AppError> first_unfetched;  // the reason of the first of them
};

// Runs one cycle on the calling thread. Fails only when no access token can be had or a jobs
// page cannot be read; single files, the sweep and the partner outputs only log.
Result<SyncSummary> run_mirror_cycle(AppState& state);

// The pass's one line on the clashes that stand, which are logged by name only when new or
// changed and once a day.
void log_standing_clashes(const SyncSummary& summary);

// The day window of a cycle that starts at `now` (unix seconds): the setting (0 counts as 1)
// when a full cycle is due, 1 otherwise.
struct CycleWindow {
    std::uint32_t days;
    bool full;
};
CycleWindow cycle_window(std::uint32_t sync_window_days, std::int64_t now, std::int64_t last_full_sync_at);

}  // namespace mvr
