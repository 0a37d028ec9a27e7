#pragma once
// The one application state, built once by setup and shared by reference with every
// command, task and tray handler.
//
// Locks (each held by a Guarded member with the data it guards, base/guarded.h):
//   signin        "the session lock": held across a whole token refresh, so concurrent
//                 callers wait and then reuse the new token; otherwise only to put in,
//                 read or take out the session.
//   config        "the settings lock": held briefly to read a value or copy/replace the
//                 record (and across the one settings write of the close-to-tray hint).
//   store         "db mutex": around one database call, never across a network wait.
//   jobs          "jobs mutex": around one update or copy of the job list.
//   paths_in_use  around the set of destination paths being handled; waits on
//                 paths_freed hold nothing else.
//   clash_digests around one lookup or update of the digests of clashing files.
// Tasks run on threads of their own (session/runtime.h), so waiting on any of these
// suspends only the waiting task. When two are needed, never hold one across a network wait.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/backend_records.h"
#include "api/interface_records.h"
#include "base/guarded.h"
#include "base/posix_io.h"
#include "config/config.h"
#include "db/database.h"
#include "download/clash_digests.h"
#include "errors/app_error.h"
#include "http/client_options.h"
#include "session/paging.h"
#include "session/runtime.h"

namespace mvr {

class EventSink;
class HttpClient;
class Notifier;
struct DownloadState;

// A folder held open, so that it can be told apart from whatever later lies at its path.
class OpenFolder {
public:
    OpenFolder() = default;
    explicit OpenFolder(const std::filesystem::path& path);
    // The folder at `path` is this one (same device and inode), and it is still there.
    bool is_at(const std::filesystem::path& path) const;

private:
    posix::OwnedFd fd_;
};

// The signed-in user. The refresh token never lives here (only in the credential store).
struct Session {
    std::string access_token;
    MeResponse me;
    std::int64_t expires_at = 0;  // unix seconds
};

// `API_BASE`: the platform's web address followed by "/api/v1".
std::string default_api_base();

struct AppStateOptions {
    // Every backend request URL is this base followed by the endpoint's path.
    std::string api_base = default_api_base();
    // Time source of token lifetimes; the system clock when unset.
    std::shared_ptr<Clock> clock;
    HttpClientOptions http;
    // The most pages one mirror pass reads (session/paging.h).
    std::uint32_t max_pages = kMaxPagesPerPass;
};

// Who is signed in, under the session lock.
struct SignIn {
    std::optional<Session> session;
    // Set by a log-out, cleared by the next sign-in: no silent restore in between.
    bool signed_out = false;
};

// Bumped whenever a sign-in or a log-out changes who is signed in, so that a restore that was
// already under way when that happened puts nothing in place, and a pass of the session before
// stops. Bumped only under the session lock (the handle shows it is held); read without it
// (session_still in session/session.h).
class SessionEpoch {
public:
    std::uint64_t load() const { return value_.load(); }
    void bump(const Guarded<SignIn>::Handle&) { ++value_; }
    const std::atomic<std::uint64_t>& value() const { return value_; }

private:
    std::atomic<std::uint64_t> value_{0};
};

// The store "synced.db" and the data folder as it and the log file have it open, under the
// db mutex.
struct Store {
    Database db;
    OpenFolder data_folder;
};

struct AppState {
    explicit AppState(Database database) : store(Store{std::move(database), OpenFolder()}) {}
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Never change after the build.
    std::filesystem::path data_dir;
    std::shared_ptr<HttpClient> client;
    std::string api_base;
    std::shared_ptr<Clock> clock;
    std::uint32_t max_pages = kMaxPagesPerPass;

    Guarded<SignIn> signin;  // the session lock
    SessionEpoch session_epoch;

    Guarded<Config> config;  // the settings lock

    // A log-out takes the db mutex once after ending the session (end_session): passes record
    // their rows under it after checking the sign-in.
    Guarded<Store> store;  // the db mutex

    std::atomic<std::int64_t> last_full_sync_at{0};  // unix seconds; relaxed loads and stores

    Guarded<std::vector<JobRow>> jobs;  // the jobs mutex

    std::atomic<bool> paused{false};  // relaxed loads and stores

    // Destination paths a download is handling right now. Two cycles can run at once and
    // list the same file: the second waits here and then finds the first one's row,
    // instead of taking the first one's fresh file for a clash.
    Guarded<std::set<std::string>> paths_in_use;
    std::condition_variable paths_freed;  // waited on under paths_in_use's lock

    // What the clashing files looked like when last read (download/downloader.h): its lock is
    // held only around one lookup or update, never with another.
    Guarded<ClashDigests> clash_digests;

    // Restores run one at a time: held across the whole of restore_saved_session_outcome. It
    // guards no data, only that sequence of calls.
    std::mutex restore_lock;

    std::int64_t now_unix() const { return clock->now_unix(); }
};

// What a task reaches through the application handle.
struct AppHandle {
    AppState& state;
    EventSink& events;
    Notifier& notifier;
    Runtime& runtime;
};

// The parts of the state that a download uses, with their locks.
DownloadState download_state(AppState& state);

// Makes the runtime's shutdown end every transfer of the state's HTTP client at once, so
// that tasks waiting on the network can be joined.
void cancel_transfers_on_shutdown(Runtime& runtime, AppState& state);

// At the start of a cycle: when the data folder at `data_dir` is no longer the one the store
// and the log file have open (the root folder was moved or deleted while the program ran),
// both are opened again at their path, the store as a new empty one as at a first start.
void follow_moved_data_folder(AppState& state);

// Builds the state for the user's home folder: data folder "<home>/Mevrano/.mvr", settings
// from its "config.json", the database "synced.db" (created with its folder when missing),
// the shared HTTP client. Fails with the database's `Io`/`Db` error, or with the client's
// `Network` "builder error" when the HTTP client cannot be built.
Result<std::unique_ptr<AppState>> build_app_state(const std::filesystem::path& home, AppStateOptions options = {});

}  // namespace mvr
