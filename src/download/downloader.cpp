#include "download/downloader.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <memory>

#include "base/log.h"
#include "db/database.h"
#include "digest/digest.h"
#include "download/clash_log.h"
#include "download/existing_digest.h"
#include "download/fetch.h"
#include "download/local_path.h"
#include "download/page_rows.h"
#include "download/path_claim.h"
#include "download/timestamp.h"
#include "download/unfinished_copy.h"

namespace mvr {
namespace fs = std::filesystem;

DownloadRequest download_request_from_item(const MirrorFileItem& item) {
    return DownloadRequest{item.file_id.to_string(),
                           item.suggested_local_path,
                           item.filename,
                           item.url,
                           item.size_bytes,
                           item.sha256,
                           std::nullopt};
}

Result<DownloadResult> download_mirror_file(const DownloadState& state, const fs::path& root,
                                            const DownloadRequest& req) {
    DestinationRoot dest(root, state.data_dir);
    return download_mirror_file(state, dest, req);
}

namespace {

// What the store's row and the destination say before anything is fetched.
enum class AtDestination {
    Settled,  // the row names the file at this path and it is still there
    File,     // a file lies at the destination: its content decides
    Nothing,  // the file is to be fetched
};

// One file's settling at its destination, step by step in the order download_mirror_file
// takes them, with what the steps share.
class MirrorFile {
public:
    MirrorFile(const DownloadState& state, DestinationRoot& dest, const DownloadRequest& req, PageRows* page_rows)
        : state_(state),
          dest_(dest),
          req_(req),
          page_rows_(page_rows),
          log_(logs::get(logs::kSession)),
          local_(join_local_path(dest.path(), req.suggested_local_path)) {}

    const std::string& local() const { return local_; }

    // The result or error of a destination that must not be written; none when it is fine.
    std::optional<Result<DownloadResult>> refuse_destination() {
        const fs::path& root = dest_.path();
        const std::string& rel = req_.suggested_local_path;
        if (root.empty() || !root.is_absolute())
            return AppError::io("cartella radice vuota o relativa: " + root.string());
        switch (dest_.check(rel)) {
            case DestinationRoot::Verdict::Fine: break;
            case DestinationRoot::Verdict::Unsafe:
                log_->error("outbound_unsafe_path file_id={} path='{}'", log_escape(req_.file_id), log_escape(rel));
                return DownloadResult{SyncOutcome::Conflict, std::nullopt, std::nullopt};
            case DestinationRoot::Verdict::Link:
                // The writer never follows it, and a file behind it must not settle either.
                log_->error("outbound_unsafe_path file_id={} path='{}' link={}", log_escape(req_.file_id),
                            log_escape(rel), log_escape(dest_.link()));
                return DownloadResult{SyncOutcome::Conflict, std::nullopt, std::nullopt};
            case DestinationRoot::Verdict::NotFolder:
                return from_errno(ENOTDIR);  // what the writer would find after the download
        }
        return std::nullopt;
    }

    // A file settled at this path that is still there needs nothing more, nor the path's claim.
    bool settled_in_page_rows() const { return page_rows_ && page_rows_name_settled() && present(); }

    DownloadResult already_settled() const {
        // Every settled file of every pass comes here: no escaping for a line that is not kept.
        if (log_->should_log(spdlog::level::debug))
            log_->debug("file {}: già registrato e presente in {}, nulla da fare", log_escape(req_.file_id),
                        log_escape(local_));
        return DownloadResult{SyncOutcome::Idempotent, std::nullopt, std::nullopt};
    }

    // Reads the store's row and looks at the destination, where the empty file of a download a
    // crash cut short goes.
    Result<AtDestination> look_at_destination() {
        const auto row = MVR_TRY(stored_row());
        bool exists = present();
        if (row) {
            if (!row->conflict && row->local_path == local_ && exists) return AtDestination::Settled;
            known_conflict_ = row->conflict;
            renewing_ = row->conflict && row->local_path == local_;
        }
        if (exists && MVR_TRY(removed_unfinished_copy(state_, dest_, req_.suggested_local_path, local_)))
            exists = false;
        return exists ? AtDestination::File : AtDestination::Nothing;
    }

    // A file at the destination is never replaced: its content decides.
    Result<DownloadResult> settle_existing(const std::string& updated_at) {
        auto digest = existing_file_digest(state_, dest_, req_.suggested_local_path, local_);
        if (!digest.ok()) return digest.error();
        const SyncOutcome outcome = existing_file_outcome(digest->sha256, req_.sha256);
        remember_clash(state_, local_, *digest, outcome == SyncOutcome::Conflict);
        log_->debug("file {}: in {} c'è già un file, {}", log_escape(req_.file_id), log_escape(local_),
                    outcome == SyncOutcome::Conflict ? "conflitto, il file locale resta" : "stesso contenuto, tenuto");
        std::optional<CollisionItem> collision;
        std::optional<StandingClash> standing;
        if (outcome == SyncOutcome::Conflict) {
            std::string remote = req_.sha256.value_or("");
            for (char& c : remote) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            standing = StandingClash{CollisionItem{req_.filename, local_}, digest->sha256, std::move(remote)};
            // A clash that stands is logged by name when new or changed and once a day: the
            // pass's line counts them all (thousands of lines a pass filled the disk).
            if (tell_clash(state_, req_.file_id, *standing, !known_conflict_)) {
                if (req_.sha256)
                    log_->error("filename_collision_with_content_mismatch file_id={} path={}", log_escape(req_.file_id),
                                log_escape(local_));
                else
                    log_->warn("filename_exists_no_remote_sha file_id={} path={}", log_escape(req_.file_id),
                               log_escape(local_));
            }
            if (!known_conflict_) {
                collision = CollisionItem{req_.filename, local_};
                // A body a crash left hidden beside the clash goes now, not when the folder is
                // next written.
                remove_leftover_temp_files(dest_, req_.suggested_local_path);
            }
        } else {
            forget_told_clash(state_, req_.file_id);
        }
        MVR_TRY(record(digest->sha256, outcome, updated_at));
        return DownloadResult{outcome, std::move(collision), std::move(standing)};
    }

    // Up to kDownloadAttempts attempts; one that finds the session ended is the last.
    Result<Fetched> fetch() const {
        log_->debug("file {}: scarico {} in {}", log_escape(req_.file_id), log_escape(req_.filename),
                    log_escape(local_));
        for (int attempt = 1;; ++attempt) {
            auto r = fetch_once(state_, dest_, local_, req_);
            if (r.ok() || attempt >= kDownloadAttempts || r.error().kind() == AppError::Kind::NoSession) return r;
            log_->warn("download {} fallito (tentativo {}): {}", log_escape(req_.filename), attempt,
                       log_escape(app_error_message(r.error())));
        }
    }

    Result<DownloadResult> record_download(const std::string& sha256, const std::string& updated_at) {
        MVR_TRY(record(sha256, SyncOutcome::Downloaded, updated_at));
        log_->debug("file {}: scaricato e registrato in {}", log_escape(req_.file_id), log_escape(local_));
        return DownloadResult{SyncOutcome::Downloaded, std::nullopt, std::nullopt};
    }

    // The body took the name over bytes written into our empty file there in its last moment:
    // they are kept beside it, and the clash is told.
    Result<DownloadResult> record_download_beside(const std::string& sha256, const std::string& aside,
                                                  const std::string& updated_at) {
        DownloadResult r = MVR_TRY(record_download(sha256, updated_at));
        log_->error("filename_collision_with_content_mismatch file_id={} path={}", log_escape(req_.file_id),
                    log_escape(local_));
        log_->warn("quanto scritto in {} durante il download è salvato in {}", log_escape(local_), log_escape(aside));
        r.collision = CollisionItem{req_.filename, aside};
        return r;
    }

private:
    bool page_rows_name_settled() const {
        auto db = state_.db.lock();
        const auto* known = PageRowsAccess::current(*page_rows_, *db, req_.file_id);
        return known && known->has_value() && !(*known)->conflict && (*known)->local_path == local_;
    }

    bool present() const {
        struct stat st {};
        return dest_.stat_below(req_.suggested_local_path, &st) == 0;
    }

    // The page's row while the page's rows still are the store's, the store's own otherwise.
    Result<std::optional<SyncedFileLookup>> stored_row() const {
        auto db = state_.db.lock();
        if (page_rows_)
            if (const auto* known = PageRowsAccess::current(*page_rows_, *db, req_.file_id)) return *known;
        return lookup_synced_file(*db, req_.file_id);
    }

    Result<void> record(const std::string& sha256, SyncOutcome outcome, const std::string& updated_at) {
        auto db = state_.db.lock();
        if (!session_still_for(state_, req_)) return AppError::no_session();
        // A clash that stands at the path its row names: only the row's time and local digest
        // change, written with the page's other such rows.
        if (renewing_ && outcome == SyncOutcome::Conflict && page_rows_) {
            PageRowsAccess::defer(*page_rows_, ConflictRenewal{req_.file_id, local_, sha256, updated_at},
                                  req_.session_epoch);
            return ok();
        }
        const bool rows_current = page_rows_ && PageRowsAccess::current(*page_rows_, *db) != nullptr;
        MVR_TRY(record_synced_file(*db, req_.file_id, local_, sha256, outcome, updated_at));
        if (rows_current) PageRowsAccess::recorded(*page_rows_, *db, req_.file_id, local_, outcome);
        return ok();
    }

    const DownloadState& state_;
    DestinationRoot& dest_;
    const DownloadRequest& req_;
    PageRows* page_rows_;
    const std::shared_ptr<spdlog::logger> log_;
    const std::string local_;
    bool known_conflict_ = false;  // the store's row already holds the file as a clash
    bool renewing_ = false;        // ... at this very path
};

}  // namespace

Result<DownloadResult> download_mirror_file(const DownloadState& state, DestinationRoot& dest,
                                            const DownloadRequest& req, PageRows* page_rows) {
    MirrorFile file(state, dest, req, page_rows);
    if (auto refused = file.refuse_destination()) return std::move(*refused);
    if (file.settled_in_page_rows()) return file.already_settled();
    const PathClaim claim(state, file.local());
    const AtDestination found = MVR_TRY(file.look_at_destination());
    if (found == AtDestination::Settled) return file.already_settled();
    const std::string updated_at = utc_now_text();
    if (found == AtDestination::File) return file.settle_existing(updated_at);
    const Fetched fetched = MVR_TRY(file.fetch());
    if (fetched.name_taken) return file.settle_existing(updated_at);
    if (fetched.saved_aside) return file.record_download_beside(fetched.sha256_hex, *fetched.saved_aside, updated_at);
    return file.record_download(fetched.sha256_hex, updated_at);
}

}  // namespace mvr
