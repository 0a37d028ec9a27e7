/*
 * Decides, under the clash memo's own lock, whether a standing clash gets a log line by name this
 * pass, and records each telling by file id with its path, digests and time. forget_told_clash
 * drops that record, so the next clash for the id is logged at once.
 */
#include "download/clash_log.h"

#include <cstdint>

namespace mvr {

bool tell_clash(const DownloadState& state, const std::string& file_id, const StandingClash& clash, bool found) {
    const std::int64_t now = state.now_unix();
    auto clashes = state.clash_digests.lock();
    auto& told = clashes->told;
    // A found clash is always recorded and logged. Otherwise a record with the same path and
    // digests that is younger than a day suppresses the line. For example, told at 1000 and now
    // 50000 gives 49000 < 86400, so it is skipped. A clock that went back (now < at) logs again.
    if (auto it = told.find(file_id); found) {
        // The memo is cleared only when a new key would pass the limit; rewriting an existing key
        // never clears it.
        if (it == told.end() && told.size() >= kClashDigestsLimit) told.clear();
    } else if (it != told.end()) {
        const auto& t = it->second;
        if (t.local_path == clash.item.path && t.local_sha256 == clash.local_sha256 &&
            t.remote_sha256 == clash.remote_sha256 && now >= t.at && now - t.at < kClashLogPeriodSeconds)
            return false;
    } else if (told.size() >= kClashDigestsLimit) {
        told.clear();
    }
    told.insert_or_assign(file_id, ClashDigests::Told{clash.item.path, clash.local_sha256, clash.remote_sha256, now});
    return true;
}

void forget_told_clash(const DownloadState& state, const std::string& file_id) {
    state.clash_digests.lock()->told.erase(file_id);
}

}  // namespace mvr
