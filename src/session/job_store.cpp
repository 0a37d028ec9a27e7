/*
 * Puts a run's rows into the shared jobs list under its lock, replacing or merging, and returns a
 * copy.
 */
#include "session/job_list.h"

#include "session/app_state.h"

namespace mvr {

std::vector<JobRow> store_job_rows(AppState& state, std::vector<JobRow> rows, bool full) {
    auto jobs = state.jobs.lock();
    if (full)
        *jobs = std::move(rows);
    else
        merge_job_rows(*jobs, std::move(rows));
    return *jobs;
}

}  // namespace mvr
