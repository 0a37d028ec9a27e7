#pragma once
// The page loop over the jobs mirror, shared by the mirror cycle and the full-history download.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/interface_records.h"
#include "config/config.h"
#include "download/clash_digests.h"
#include "errors/app_error.h"
#include "session/job_list.h"
#include "session/session.h"

namespace mvr {

struct AppState;

struct JobsPass {
    JobMap map;
    std::uint64_t files = 0;       // every item of every page, any kind
    std::uint64_t downloaded = 0;  // outcome Downloaded
    std::vector<CollisionItem> collisions;
    std::vector<StandingClash> standing;  // every clash that still stands, new or known
    bool cut_off = false;                 // paging stopped at the page bound, with pages still to come
    std::uint64_t unfetched = 0;          // wanted files left unsettled (the next cycle tries again)
    std::optional<AppError> first_unfetched;
};

// Reads every page (`days` sent only when given) until no cursor comes or a cursor repeats,
// counts each item into the job map and settles each item of a wanted kind. `after_page`
// runs after the items of each page. Fails when a page request fails, when a page names a
// cursor longer than kMaxCursorBytes, and with `NoSession` at the first request or row
// after the session of `session` has ended.
Result<JobsPass> run_jobs_pass(AppState& state, const Config& snapshot, const SessionToken& session,
                               std::optional<std::uint32_t> days,
                               const std::function<void(const JobsPass&)>& after_page = {});

// After the pages: the summary line and, when a retention period is set, the sweep.
void finish_jobs_pass(AppState& state, const JobsPass& pass, const Config& snapshot);

// The current UTC year and month (1-12), as the retention sweep counts months.
struct UtcMonth {
    std::int32_t year;
    std::uint32_t month;
};
UtcMonth current_utc_month();

// Whether the file at `rel` lies in a month folder that the sweep with `retention_months`
// removes this month: a pass does not fetch it only for its own sweep to remove it again.
bool swept_by_retention(std::string_view rel, std::uint32_t retention_months, const UtcMonth& now);

}  // namespace mvr
