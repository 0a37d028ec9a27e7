#include "download/downloader.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "db/database.h"
#include "digest/digest.h"
#include "download/local_path.h"
#include "download/timestamp.h"

namespace mvr {
namespace fs = std::filesystem;

namespace {

// Hashes and writes one body. The receiving thread gathers the body in buffers of 1 MiB for
// the digest. A body within one buffer is written in one call at its end; past the first
// buffer each piece is written as it comes, while its bytes are still in the processor's
// cache (1 MiB buffers written after gathering took twice the processor time). A body larger
// than one buffer is hashed on a thread of its own, so that hashing (the slowest step on a
// processor without SHA instructions) overlaps with receiving and writing instead of adding
// to them. At most a few buffers wait at any time.
class BodySink {
public:
    BodySink(SafeFileWriter& writer, Sha256& hash) : writer_(writer), hash_(hash) { cur_.reserve(kBuffer); }
    ~BodySink() { stop(); }
    BodySink(const BodySink&) = delete;
    BodySink& operator=(const BodySink&) = delete;

    // False once hashing or writing has failed; finish() then tells why.
    bool append(std::string_view chunk) {
        if (direct_ && !write_piece(chunk)) return false;
        cur_.insert(cur_.end(), chunk.begin(), chunk.end());
        if (cur_.size() < kBuffer) return true;
        if (!direct_) {
            if (!write_piece({cur_.data(), cur_.size()})) return false;
            direct_ = true;
        }
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return queue_.size() < kQueued || failure_; });
        if (failure_) return false;
        queue_.push_back(std::move(cur_));
        cur_ = {};
        cur_.reserve(kBuffer);
        cv_.notify_all();
        return true;
    }

    // Everything appended is hashed and written once this succeeds.
    Result<void> finish() {
        const bool written = write_piece(direct_ ? std::string_view() : std::string_view(cur_.data(), cur_.size()));
        if (!worker_.joinable()) {
            if (!written) return *failure_;
            if (!cur_.empty() && !hash_.update(cur_.data(), cur_.size()))
                return AppError::io("SHA-256 non disponibile");
            cur_.clear();
            return ok();
        }
        {
            std::lock_guard<std::mutex> lock(m_);
            if (written && !cur_.empty()) queue_.push_back(std::move(cur_));
            cur_.clear();
            done_ = true;
        }
        cv_.notify_all();
        worker_.join();
        if (failure_) return *failure_;
        return ok();
    }

private:
    static constexpr size_t kBuffer = size_t{1} << 20;
    static constexpr size_t kQueued = 4;

    // Writes bytes of the body; false (the failure kept) when that or hashing has failed.
    bool write_piece(std::string_view piece) {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (failure_) return false;
        }
        if (piece.empty()) return true;
        auto r = writer_.write(piece.data(), piece.size());
        if (r.ok()) return true;
        std::lock_guard<std::mutex> lock(m_);
        failure_ = std::move(r).error();
        cur_.clear();
        return false;
    }

    void run() {
        while (true) {
            std::vector<char> b;
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [&] { return !queue_.empty() || done_; });
                if (queue_.empty()) return;
                b = std::move(queue_.front());
                queue_.pop_front();
            }
            cv_.notify_all();
            if (!hash_.update(b.data(), b.size())) {
                std::lock_guard<std::mutex> lock(m_);
                failure_ = AppError::io("SHA-256 non disponibile");
                queue_.clear();
                cv_.notify_all();
                return;
            }
        }
    }

    // An attempt given up half way: the thread ends without touching the digest again.
    void stop() {
        if (!worker_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(m_);
            queue_.clear();
            done_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }

    SafeFileWriter& writer_;
    Sha256& hash_;
    std::vector<char> cur_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::vector<char>> queue_;
    bool done_ = false;
    std::optional<AppError> failure_;
    std::thread worker_;
    bool direct_ = false;  // past the first buffer: each piece is written as it comes
};

// The taking of the real name written down in the store while it runs (SafeFileWriter::commit),
// through the store the commit holds.
class StoreCopyRecord final : public CopyRecord {
public:
    StoreCopyRecord(Database& db, const std::string& local) : db_(db), local_(local) {}
    Result<void> filling(std::optional<FileIdentity> file) override {
        if (!copy_.since_unix_ns)
            copy_.since_unix_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
        copy_.file = file;
        return record_unfinished_copy(db_, local_, copy_);
    }
    void filled() override {
        if (auto r = forget_unfinished_copy(db_, local_); !r.ok())
            logs::get(logs::kSession)
                ->warn("copia di {} non cancellata dall'archivio: {}", log_escape(local_),
                       log_escape(app_error_message(r.error())));
    }

private:
    Database& db_;
    const std::string& local_;
    UnfinishedCopy copy_;
};

// Checked under the db mutex, which a log-out takes once after ending the session.
bool session_still_for(const DownloadState& state, const DownloadRequest& req) {
    return !req.session_epoch || state.session_epoch.load() == *req.session_epoch;
}

// How far the times of a file made under a recorded name may lie from the record's: the file
// is made right after the record, but time stamps are coarse (two seconds on some file
// systems), and a shared folder's host or a network server stamps the file by its own clock.
// An empty file the user made well before or after the record is never taken for ours.
constexpr std::int64_t kCopyTimeToleranceSeconds = 120;

// Whether `t` lies within the tolerance of `since_ns`, for any time stamp and any stored value.
bool near_copy_time(const timespec& t, std::int64_t since_ns) {
    constexpr std::int64_t kNs = 1'000'000'000;
    const std::int64_t since_s = since_ns / kNs, since_rest = since_ns % kNs;
    // The seconds first, so that the difference below stays small whatever the stamp.
    if (t.tv_sec < since_s - kCopyTimeToleranceSeconds - 1 || t.tv_sec > since_s + kCopyTimeToleranceSeconds + 1)
        return false;
    const std::int64_t diff = (static_cast<std::int64_t>(t.tv_sec) - since_s) * kNs + (t.tv_nsec - since_rest);
    return diff >= -kCopyTimeToleranceSeconds * kNs && diff <= kCopyTimeToleranceSeconds * kNs;
}

// Whether the file `st` under a recorded name is the empty file by which a download of ours
// took the name (SafeFileWriter::commit) and that a crash left before the body took its place.
// Only an empty file can be: the body never stands under the name before it is whole, so any
// bytes there are someone else's, even in the very file ours made (the user may have copied
// over it) or in a new one that got its freed inode. With the identity written down, the empty
// file must be that one; without it the crash came between the record and its identity, and
// the empty file must have no other name and date from the record's time.
bool made_by_copy(const struct stat& st, const UnfinishedCopy& copy) {
    if (!S_ISREG(st.st_mode) || st.st_size != 0 || st.st_nlink != 1) return false;
    if (copy.file)
        return static_cast<std::uint64_t>(st.st_dev) == copy.file->dev &&
               static_cast<std::uint64_t>(st.st_ino) == copy.file->ino;
    return copy.since_unix_ns && near_copy_time(st.st_mtim, *copy.since_unix_ns) &&
           near_copy_time(st.st_ctim, *copy.since_unix_ns);
}

// A download of ours that a crash cut short while it took the name `local`: when the store
// names it and the file there is still the empty one it made, that goes, so that the file is
// fetched again instead of being taken for the user's; the hidden body it left in the folder
// goes too. Any other file is left as it is, and the record goes. Only a look or a removal that
// fails keeps the record, the one proof that the empty file is ours, and fails the call: taken
// for the user's, that file would stand as a clash for good.
Result<bool> removed_unfinished_copy(const DownloadState& state, DestinationRoot& dest, const std::string& rel,
                                     const std::string& local) {
    {
        auto db = state.db.lock();
        auto found = lookup_unfinished_copy(*db, local);
        if (!found.ok() || !found->has_value()) return false;
    }
    remove_leftover_temp_files(dest.path(), rel);
    auto db = state.db.lock();
    auto found = lookup_unfinished_copy(*db, local);
    if (!found.ok() || !found->has_value()) return false;
    DestinationFs& calls = dest.fs();
    std::string name;
    const HeldFd folder(calls, dest.open_folder_of(rel, name));
    struct stat st {};
    const bool seen = folder.valid() && calls.stat_at(folder.get(), name.c_str(), &st, false) == 0;
    if (!seen && errno != ENOENT) return from_errno(errno);
    const bool ours = seen && made_by_copy(st, **found);
    if (ours && calls.unlink(folder.get(), name.c_str()) != 0) return from_errno(errno);
    (void)forget_unfinished_copy(*db, local);
    if (ours)
        logs::get(logs::kSession)->warn("copia interrotta in {} rimossa, il file viene riscaricato", log_escape(local));
    return ours;
}

struct Fetched {
    std::string sha256_hex;
    bool name_taken = false;  // a file took the destination name while the body came
    // The local path under which bytes written into our empty file at the name in its last
    // moment were saved, when the body replaced them (SafeFileWriter::saved_aside).
    std::optional<std::string> saved_aside;
};

// One download attempt: GET, status, body streamed into a temporary file with its digest,
// size and digest checks, then the rename to the destination name.
Result<Fetched> fetch_once(const DownloadState& state, DestinationRoot& dest, const std::string& local,
                           const DownloadRequest& req) {
    struct Attempt {
        int status = 0;
        std::optional<SafeFileWriter> writer;
        Sha256 hash;
        std::optional<BodySink> sink;  // after the writer and hash it uses: it ends first
        std::uint64_t received = 0;
        std::string error_body;  // start of a non-2xx body
        std::optional<AppError> failure;
    } a;
    // A reply outside 2xx contributes its first 200 characters; 4 bytes hold any character.
    constexpr size_t kErrorChars = 200, kErrorBytes = kErrorChars * 4;
    const std::uint64_t expected = req.size_bytes > 0 ? static_cast<std::uint64_t>(req.size_bytes) : 0;
    const auto size_error = [&](std::uint64_t got) {
        return AppError::io(
            fmt::format("dimensione inattesa per {}: attesi {} byte, ricevuti {}", req.filename, req.size_bytes, got));
    };

    StreamHandlers h;
    h.on_response = [&](int status, std::optional<std::int64_t>) {
        a.status = status;
        if (status < 200 || status > 299) return true;
        if (!a.hash.ok()) {
            a.failure = AppError::io("SHA-256 non disponibile");
            return false;
        }
        auto w = SafeFileWriter::open(dest.path(), req.suggested_local_path, dest.fs());
        if (!w.ok()) {
            a.failure = std::move(w).error();
            return false;
        }
        a.writer.emplace(std::move(w).value());
        a.sink.emplace(*a.writer, a.hash);
        return true;
    };
    h.on_chunk = [&](std::string_view chunk) {
        if (!a.writer) {
            const size_t room = kErrorBytes - a.error_body.size();
            a.error_body.append(chunk.substr(0, room));
            return a.error_body.size() < kErrorBytes;
        }
        a.received += chunk.size();
        if (expected > 0 && a.received > expected) {
            a.failure = size_error(a.received);
            return false;
        }
        if (!a.sink->append(chunk)) {
            a.failure = a.sink->finish().error();
            return false;
        }
        return true;
    };
    auto outcome = state.client->stream_get(req.url, h);
    if (a.failure) return std::move(*a.failure);
    // A reply outside 2xx whose body broke off still counts as that status, with an empty
    // text: a part of a body is not the server's message.
    const bool error_status = a.status != 0 && !a.writer;
    if (!outcome.ok() && !error_status) return std::move(outcome).error();
    if (!a.writer) {
        const char* phrase = http_reason_phrase(a.status);
        return AppError::backend(
            fmt::format("download HTTP {} {} per {}: {}", a.status, *phrase ? phrase : "<unknown status code>",
                        req.filename, outcome.ok() ? utf8::replace_invalid_subparts(a.error_body, kErrorChars) : ""));
    }
    if (expected > 0 && a.received != expected) return size_error(a.received);
    MVR_TRY(a.sink->finish());
    std::optional<std::string> digest = a.hash.finish();
    if (!digest) return AppError::io("SHA-256 non disponibile");
    std::string hex = std::move(*digest);
    if (req.sha256) {
        const std::string& want = *req.sha256;
        bool same = want.size() == hex.size();
        for (size_t i = 0; same && i < hex.size(); ++i)
            same = std::tolower(static_cast<unsigned char>(want[i])) == static_cast<unsigned char>(hex[i]);
        if (!same) return AppError::io(fmt::format("sha256 mismatch per {}", req.filename));
    }
    // The name is taken under the db mutex after a look at the session, as a row is recorded:
    // once a log-out has returned, no file of its session takes a name.
    auto db = state.db.lock();
    if (!session_still_for(state, req)) return AppError::no_session();
    StoreCopyRecord record(*db, local);
    auto placed = a.writer->commit(&record);
    if (!placed.ok()) return std::move(placed).error();
    std::optional<std::string> aside;
    if (const auto& saved = a.writer->saved_aside()) aside = local.substr(0, local.rfind('/') + 1) + *saved;
    return Fetched{std::move(hex), !*placed, std::move(aside)};
}

// Holds one destination path for the length of one file's handling.
class PathClaim {
public:
    PathClaim(const DownloadState& state, std::string path) : state_(state), path_(std::move(path)) {
        auto in_use = state_.paths_in_use.lock();
        in_use.wait(state_.paths_freed, [&](const std::set<std::string>& paths) { return !paths.contains(path_); });
        in_use->insert(path_);
    }
    ~PathClaim() {
        state_.paths_in_use.lock()->erase(path_);
        state_.paths_freed.notify_all();
    }
    PathClaim(const PathClaim&) = delete;
    PathClaim& operator=(const PathClaim&) = delete;

private:
    const DownloadState& state_;
    std::string path_;
};

constexpr std::chrono::nanoseconds kTimeStep = std::chrono::seconds(2);

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

FileStamp stamp_of(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_dev),        static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint32_t>(st.st_mode),       static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                     static_cast<std::int64_t>(st.st_ctim.tv_sec), static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

struct ExistingDigest {
    std::string sha256;
    std::optional<FileStamp> stamp;  // the stamp the digest belongs to; none when it may not last
};

// The digest of an existing file: read once per pass while its metadata stays the same, and
// not at all while it is a clash judged before with the same stamp. A file that changed while
// it was hashed, or so recently that a later change could carry the same times (file systems
// keep them in steps of up to 2 s), is not remembered. The file is read through the folder
// opened beneath the root, and its metadata are those of the very file read.
Result<ExistingDigest> existing_file_digest(const DownloadState& state, DestinationRoot& dest, const std::string& rel,
                                            const std::string& local) {
    auto& memo = dest.hashed();
    struct stat named {};
    if (dest.stat_below(rel, &named) == 0) {
        if (auto it = memo.find(local); it != memo.end() && same_file_state(it->second.st, named))
            return ExistingDigest{it->second.sha256, stamp_of(named)};
        const FileStamp stamp = stamp_of(named);
        auto clashes = state.clash_digests.lock();
        if (auto it = clashes->by_path.find(local); it != clashes->by_path.end() && it->second.stamp == stamp)
            return ExistingDigest{it->second.sha256, stamp};
    }
    memo.erase(local);
    DestinationFs& calls = dest.fs();
    std::string name;
    const HeldFd folder(calls, dest.open_folder_of(rel, name));
    if (!folder.valid()) return from_errno(errno);
    const HeldFd file(calls, calls.open_followed(folder.get(), name.c_str()));
    if (!file.valid()) return from_errno(errno);
    struct stat before {};
    if (calls.stat(file.get(), &before) != 0) return from_errno(errno);
    // A FIFO or a device (an endless one behind a link, say) has no content to compare: read, it
    // would hold the pass for good. A folder's read fails on its own.
    if (!S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode)) return AppError::io("non è un file regolare");
    auto digest = sha256_read_hex([&](void* data, std::size_t len) { return calls.read(file.get(), data, len); });
    if (!digest.ok()) return digest.error();
    struct stat after {};
    timespec now{};
    const bool steady = calls.stat(file.get(), &after) == 0 && same_file_state(before, after) &&
                        ::clock_gettime(CLOCK_REALTIME, &now) == 0 &&
                        (now.tv_sec - after.st_ctim.tv_sec) * 1'000'000'000LL + (now.tv_nsec - after.st_ctim.tv_nsec) >
                            kTimeStep.count();
    if (!steady) return ExistingDigest{std::move(digest).value(), std::nullopt};
    memo.insert_or_assign(local, DestinationRoot::HashedFile{after, *digest});
    return ExistingDigest{std::move(digest).value(), stamp_of(after)};
}

// Whether a standing clash is to be logged by name in this pass: it is new (`found`), or its
// path or a digest changed since it was, or it was last a day ago. Logged ones are written down.
bool tell_clash(const DownloadState& state, const std::string& file_id, const StandingClash& clash, bool found) {
    const std::int64_t now = state.now_unix();
    auto clashes = state.clash_digests.lock();
    auto& told = clashes->told;
    if (auto it = told.find(file_id); found) {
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

// A clash is settled: it is no longer logged as standing.
void forget_told_clash(const DownloadState& state, const std::string& file_id) {
    state.clash_digests.lock()->told.erase(file_id);
}

// Keeps the digest of a file that clashes for the next passes, or forgets the file.
void remember_clash(const DownloadState& state, const std::string& local, const ExistingDigest& digest, bool clash) {
    auto clashes = state.clash_digests.lock();
    if (!clash || !digest.stamp) {
        clashes->by_path.erase(local);
        return;
    }
    if (clashes->by_path.size() >= kClashDigestsLimit && !clashes->by_path.contains(local)) clashes->by_path.clear();
    clashes->by_path.insert_or_assign(local, ClashDigests::Known{*digest.stamp, digest.sha256});
}

}  // namespace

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

Result<PageRows> PageRows::read(const DownloadState& state, const std::vector<std::string>& file_ids) {
    PageRows out;
    auto db = state.db.lock();
    auto rows = MVR_TRY(lookup_synced_files(*db, file_ids));
    out.writes_ = synced_file_writes(*db);
    out.rows_.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) out.rows_.insert_or_assign(file_ids[i], std::move(rows[i]));
    return out;
}

Result<void> PageRows::renew_standing(const DownloadState& state) {
    if (renewals_.empty()) return ok();
    std::vector<ConflictRenewal> renewals = std::move(renewals_);
    renewals_.clear();
    auto db = state.db.lock();
    if (renewals_epoch_ && state.session_epoch.load() != *renewals_epoch_) return AppError::no_session();
    const bool current = writes_ == synced_file_writes(*db);
    MVR_TRY(renew_conflicts(*db, renewals));
    // Renewed rows name the same files, at the same paths, as clashes still.
    if (current) writes_ = synced_file_writes(*db);
    return ok();
}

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
                remove_leftover_temp_files(dest_.path(), req_.suggested_local_path);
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
