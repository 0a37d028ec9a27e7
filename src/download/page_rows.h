#pragma once
// How a file's settling reads and keeps up the rows of its page (PageRows, downloader.h): the
// page's rows stand in for each file's own lookup only while no one else has written the store.
#include <cstdint>
#include <optional>
#include <string>

#include "api/sync_outcome.h"
#include "db/database.h"
#include "download/downloader.h"

namespace mvr {

struct PageRowsAccess {
    // The page's rows while they still are the store's; the caller holds the db lock.
    static const PageRows* current(const PageRows& rows, const Database& db) {
        return rows.writes_ == synced_file_writes(db) ? &rows : nullptr;
    }
    // Whether the page's rows know `file_id` and still are the store's (none otherwise).
    static const std::optional<SyncedFileLookup>* current(const PageRows& rows, const Database& db,
                                                          const std::string& file_id) {
        if (!current(rows, db)) return nullptr;
        auto it = rows.rows_.find(file_id);
        return it == rows.rows_.end() ? nullptr : &it->second;
    }
    // Holds back the renewal of a standing clash's row for the page's one transaction.
    static void defer(PageRows& rows, ConflictRenewal renewal, std::optional<std::uint64_t> epoch) {
        rows.renewals_.push_back(std::move(renewal));
        if (epoch) rows.renewals_epoch_ = epoch;
    }
    // Takes in the row just written; the caller holds the db lock.
    static void recorded(PageRows& rows, const Database& db, const std::string& file_id, const std::string& local,
                         SyncOutcome outcome) {
        rows.writes_ = synced_file_writes(db);
        rows.rows_.insert_or_assign(file_id, SyncedFileLookup{local, outcome == SyncOutcome::Conflict});
    }
};

}  // namespace mvr
