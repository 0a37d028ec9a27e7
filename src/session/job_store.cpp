#include "session/job_list.h"

#include <mutex>

#include "session/app_state.h"

namespace mvr {

std::vector<JobRow> store_job_rows(AppState& state, std::vector<JobRow> rows, bool full) {
    std::lock_guard<std::mutex> lock(state.jobs_mutex);
    if (full)
        state.jobs = std::move(rows);
    else
        merge_job_rows(state.jobs, std::move(rows));
    return state.jobs;
}

}  // namespace mvr
