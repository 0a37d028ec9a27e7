/*
 * Reads a page's synced-file rows in one store lookup, stamped with the store's write count, and
 * later applies the clash renewals held back for the page in one pass. The stamp decides whether
 * the rows may still stand in for each file's own lookup.
 */
#include "download/page_rows.h"

#include <utility>
#include <vector>

namespace mvr {

Result<PageRows> PageRows::read(const DownloadState& state, const std::vector<std::string>& file_ids) {
    PageRows out;
    auto db = state.db.lock();
    auto rows = MVR_TRY(lookup_synced_files(*db, file_ids));
    out.writes_ = synced_file_writes(*db);
    out.rows_.reserve(rows.size());
    // Each row is paired with the id at the same position, so a repeated id keeps its last row.
    for (size_t i = 0; i < rows.size(); ++i) out.rows_.insert_or_assign(file_ids[i], std::move(rows[i]));
    return out;
}

Result<void> PageRows::renew_standing(const DownloadState& state) {
    if (renewals_.empty()) return ok();
    std::vector<ConflictRenewal> renewals = std::move(renewals_);
    renewals_.clear();
    auto db = state.db.lock();
    // A renewal held back under another session epoch is dropped, since the pending list was
    // already emptied above.
    if (renewals_epoch_ && state.session_epoch.load() != *renewals_epoch_) return AppError::no_session();
    // Compared before renewing: the stamp advances past the renewals' own writes only if no other
    // writer came in between.
    const bool current = writes_ == synced_file_writes(*db);
    MVR_TRY(renew_conflicts(*db, renewals));
    // Renewed rows name the same files, at the same paths, as clashes still.
    if (current) writes_ = synced_file_writes(*db);
    return ok();
}

}  // namespace mvr
