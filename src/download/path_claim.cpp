/*
 * Makes handlers of one destination path take turns. The constructor waits on paths_freed until no
 * one holds the path, then adds it; the destructor removes it and wakes every waiter to recheck.
 */
#include "download/path_claim.h"

#include <utility>

namespace mvr {

PathClaim::PathClaim(const DownloadState& state, std::string path) : state_(state), path_(std::move(path)) {
    auto in_use = state_.paths_in_use.lock();
    in_use.wait(state_.paths_freed, [&](const std::set<std::string>& paths) { return !paths.contains(path_); });
    in_use->insert(path_);
}

PathClaim::~PathClaim() {
    state_.paths_in_use.lock()->erase(path_);
    state_.paths_freed.notify_all();
}

}  // namespace mvr
