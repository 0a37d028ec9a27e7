#pragma once
// Settles one remote file against the local folder tree: path check, database lookup,
// comparison of an existing file, or a verified download written below the root folder.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/interface_records.h"
#include "api/sync_outcome.h"
#include "base/guarded.h"
#include "db/database.h"
#include "download/clash_digests.h"
#include "errors/app_error.h"
#include "http/http_client.h"

namespace mvr {

class DestinationRoot;

// What a download uses of the program's state, which owns every part and keeps its locks
// (session/app_state.h, download_state()).
struct DownloadState {
    std::filesystem::path data_dir;
    std::shared_ptr<HttpClient> client;
    GuardedRef<Database> db;  // under the db mutex
    // Destination paths a download is handling right now: a second download of the same
    // path waits here until the first is done.
    GuardedRef<std::set<std::string>> paths_in_use;
    std::condition_variable& paths_freed;  // waited on under paths_in_use's lock
    // Bumped by every sign-in and log-out.
    const std::atomic<std::uint64_t>& session_epoch;
    GuardedRef<ClashDigests> clash_digests;  // under its own lock, held alone
    // The time in unix seconds (the program's clock, which tests set).
    std::function<std::int64_t()> now_unix = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
};

inline constexpr int kDownloadAttempts = 3;

struct DownloadRequest {
    std::string file_id;               // key in synced_files: job file UUID, or "out:" + UUID
    std::string suggested_local_path;  // relative path proposed by the backend, unchanged
    std::string filename;
    std::string url;
    std::int64_t size_bytes = 0;  // checked only when above 0
    std::optional<std::string> sha256;
    // The sign-in of the pass (AppState::session_epoch): when set, no row is recorded once
    // that session has ended; the call then fails with `NoSession`.
    std::optional<std::uint64_t> session_epoch;
};

struct DownloadResult {
    SyncOutcome outcome;
    std::optional<CollisionItem> collision;  // a clash found now, reported once
    std::optional<StandingClash> standing;   // the local file still differs: a clash new or known
};

DownloadRequest download_request_from_item(const MirrorFileItem& item);

// The store's rows for the files of one page, read in one go before the page's files are
// settled. They stand in for each file's own lookup while the store has been written only by
// the calls that were handed them (which keep them up to date).
class PageRows {
public:
    static Result<PageRows> read(const DownloadState& state, const std::vector<std::string>& file_ids);

    // Writes the renewals of the page's standing clashes, which the calls handed these rows
    // hold back, in one transaction instead of one for each (nothing once the pass's session
    // has ended).
    Result<void> renew_standing(const DownloadState& state);

private:
    friend struct PageRowsAccess;
    std::unordered_map<std::string, std::optional<SyncedFileLookup>> rows_;
    std::uint64_t writes_ = 0;  // the store's write count the rows belong to
    std::vector<ConflictRenewal> renewals_;
    std::optional<std::uint64_t> renewals_epoch_;  // the session the renewals belong to
};

// An error means the file was not settled by this call; the caller logs it and goes on.
// A pass over many files resolves its root once and hands the same DestinationRoot to every call,
// and the rows of the page, when it read them, so that a settled file costs no lookup of its own.
Result<DownloadResult> download_mirror_file(const DownloadState& state, DestinationRoot& root,
                                            const DownloadRequest& request, PageRows* page_rows = nullptr);
Result<DownloadResult> download_mirror_file(const DownloadState& state, const std::filesystem::path& root,
                                            const DownloadRequest& request);

}  // namespace mvr
