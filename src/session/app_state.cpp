/*
 * Builds the one shared application state and the helpers around it. build_app_state reads the
 * settings, opens the database and creates the HTTP client, then fills an AppState; download_state
 * lends a download the fields and locks it needs. OpenFolder keeps a descriptor to the data
 * folder, so follow_moved_data_folder can compare device and inode with whatever now lies at
 * data_dir. When they differ, it reopens the store and the log files there and copies the settings
 * in use into the new folder.
 */
#include "session/app_state.h"

#include "base/log.h"
#include "build_settings.h"
#include "download/downloader.h"
#include "http/http_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace mvr {

// The clock lambda captures state by reference, so the returned DownloadState must not outlive
// state.
DownloadState download_state(AppState& state) {
    return DownloadState{state.data_dir,
                         state.client,
                         state.store.part(&Store::db),
                         state.paths_in_use.ref(),
                         state.paths_freed,
                         state.session_epoch.value(),
                         state.clash_digests.ref(),
                         [&state] { return state.now_unix(); }};
}

void cancel_transfers_on_shutdown(Runtime& runtime, AppState& state) {
    // The lambda holds its own copy of the client pointer, so the client still exists when
    // shutdown runs it.
    runtime.on_shutdown([client = state.client] { client->cancel_all(); });
}

OpenFolder::OpenFolder(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

bool OpenFolder::is_at(const std::filesystem::path& path) const {
    struct stat open_st {
    }, path_st{};
    // When nothing lies at the path any more, stat fails and the folder counts as moved.
    if (!fd_.valid() || ::fstat(fd_.get(), &open_st) != 0 || ::stat(path.c_str(), &path_st) != 0) return false;
    return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

void follow_moved_data_folder(AppState& state) {
    {
        auto store = state.store.lock();
        // The store lock is held across the whole swap, so no database call sees the old database
        // paired with the new folder.
        if (store->data_folder.is_at(state.data_dir)) return;
        auto& log = *logs::get(logs::kSession);
        auto db = open_database(state.data_dir / "synced.db");
        if (!db.ok()) {
            // The old store stays in use; the next cycle tries again.
            log.warn("cartella dati {} non riaperta: {}", log_escape(state.data_dir.string()),
                     log_escape(app_error_message(db.error())));
            return;
        }
        // The database is replaced only after the new one has opened; a failed open returned above
        // with nothing changed.
        store->db = std::move(db).value();
        store->data_folder = OpenFolder(state.data_dir);
        logs::reopen_log_files();
        log.warn("cartella dati {} spostata o rimossa: archivio e log riaperti", log_escape(state.data_dir.string()));
    }
    // The settings in use go into the new folder too, or the next start would find none there
    // and fall back to the defaults. A file already there is left alone, as at a start.
    const std::filesystem::path file = state.data_dir / "config.json";
    std::error_code ec;
    // symlink_status means a link at the path counts as present, so no settings are written
    // through it.
    if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return;
    // The settings lock is taken only after the store lock's scope has ended, so the two are never
    // held together.
    auto config = state.config.lock();
    if (auto saved = save_config(file, *config); !saved.ok())
        logs::get(logs::kSession)
            ->warn("impostazioni non scritte in {}: {}", log_escape(state.data_dir.string()),
                   log_escape(app_error_message(saved.error())));
}

std::string default_api_base() { return std::string(build::kPlatformUrl) + "/api/v1"; }

Result<std::unique_ptr<AppState>> build_app_state(const std::filesystem::path& home, AppStateOptions options) {
    const std::filesystem::path data_dir = data_folder_for(home);
    Config config = load_config(data_dir / "config.json", default_root_dir(home));
    auto db = open_database(data_dir / "synced.db");
    // A database error returns before the HTTP client is built.
    if (!db.ok()) return std::move(db).error();
    auto client = HttpClient::create(options.http);
    if (!client.ok()) return AppError::network("impossibile creare il client HTTP: " + client.error().text());

    auto state = std::make_unique<AppState>(std::move(db).value());
    state->data_dir = data_dir;
    state->client = std::move(client).value();
    state->api_base = std::move(options.api_base);
    state->clock = options.clock ? std::move(options.clock) : system_clock();
    *state->config.lock() = std::move(config);
    // Recording the folder at build means the first follow_moved_data_folder finds it in place and
    // does nothing.
    state->store.lock()->data_folder = OpenFolder(data_dir);
    state->max_pages = options.max_pages;
    return state;
}

}  // namespace mvr
