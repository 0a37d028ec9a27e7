#pragma once
// The polling loop: a mirror cycle at once and then after every sleep of the configured
// interval, skipped while polling is paused; reports each cycle (log, notifications, events)
// and repairs the session: `NoSession` restores it silently, `Unauthorized` drops it so that
// the next iteration restores it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "api/interface_records.h"
#include "errors/app_error.h"
#include "session/app_state.h"
#include "session/mirror_cycle.h"
#include "session/session.h"

namespace mvr {

inline constexpr std::uint64_t POLL_INTERVAL_CAP_MIN = 60;

// The pause after an iteration: 60 seconds for 0, else the setting in minutes, at most 60.
std::chrono::seconds poll_interval(std::uint64_t poll_interval_min);

// What the loop calls; tests replace single entries.
struct PollOps {
    std::function<Result<SyncSummary>(AppState&)> run_cycle;
    std::function<Result<RestoreOutcome>(AppState&)> restore_session;
    std::function<void(AppHandle&, std::uint64_t)> notify_new_files;
    std::function<void(AppHandle&, const std::vector<CollisionItem>&)> report_collisions;
};

// run_mirror_cycle, restore_saved_session_outcome, notify_new_files and report_collisions.
PollOps default_poll_ops();

// One iteration without its sleep.
void poll_once(AppHandle& app, const PollOps& ops);

// Iterates until the runtime shuts down; the sleep reads the interval afresh each time.
void run_poll_loop(AppHandle app, const PollOps& ops);
inline void run_poll_loop(AppHandle app) { run_poll_loop(app, default_poll_ops()); }

// Starts run_poll_loop as a task of the runtime.
void start_poll_loop(AppHandle app, PollOps ops = default_poll_ops());

}  // namespace mvr
