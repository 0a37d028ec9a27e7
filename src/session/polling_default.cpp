// The loop's real collaborators, apart from the loop itself so that tests of the loop need
// none of them.
#include "session/notifications.h"
#include "session/polling.h"
#include "session/session.h"

namespace mvr {

PollOps default_poll_ops() {
    PollOps ops;
    ops.run_cycle = [](AppState& s) { return run_mirror_cycle(s); };
    ops.restore_session = [](AppState& s) { return restore_saved_session_outcome(s); };
    ops.notify_new_files = [](AppHandle& app, std::uint64_t n) { notify_new_files(app, n); };
    ops.report_collisions = [](AppHandle& app, const std::vector<CollisionItem>& c) { report_collisions(app, c); };
    return ops;
}

}  // namespace mvr
