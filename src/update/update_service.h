#pragma once
// The self-update: the waiting update, the check that finds, downloads, verifies and
// announces a newer release, its installation on request, and the background loop.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "errors/app_error.h"
#include "update/installer.h"
#include "update/release.h"
#include "update/updater.h"

namespace mvr::update {

inline constexpr const char* kNothingToInstall = "nessun aggiornamento pronto da installare";

// Why an update was not installed, as the page words it (the text of an `AppError::update`):
// "no_space", "not_own_folder", "not_verified", "not_started", "failed", and "none_ready"
// when no update waits to be installed.
inline constexpr const char* kNoneReadyCode = "none_ready";
const char* update_failure_code(InstallFailure why);

// Payload of `update:available`.
struct UpdateInfo {
    std::string version;
    std::optional<std::string> notes;
};
// {"version":..,"notes":..}, compact, "notes" null when absent.
std::string update_info_json(const UpdateInfo& info);

// A downloaded update whose package has passed the signature check.
struct PendingUpdate {
    Release release;
    std::string version;
    PackageFile package;
};

// At most one waiting update; the lock is held only to read, replace or take it.
class UpdateState {
public:
    bool has_pending() const;
    void store(PendingUpdate update);  // drops the one it replaces
    std::optional<PendingUpdate> take();

private:
    mutable std::mutex m_;
    std::optional<PendingUpdate> pending_;
};

// Native texts, indexed in the order of `UiLang` (English beyond the last language).
std::string update_notice_title(std::size_t lang);
std::string update_notice_body(std::size_t lang, const std::string& version);
std::string no_update_body(std::size_t lang);
// The notice shown when the new version did not start and this one was put back.
std::string update_failed_body(std::size_t lang);
// The notice shown by the old version started again after the new one ended within its
// probation, or after an update cut short was undone.
std::string update_rolled_back_body(std::size_t lang);
// The notice when the install is refused: the folder is not one this copy may replace.
std::string update_refused_body(std::size_t lang);
// The notice when the disk filled up during the install.
std::string update_no_space_body(std::size_t lang);

// What the self-update needs of the rest of the program. Unset members take the defaults.
struct UpdateHooks {
    // Default: Updater::build(default_updater_config()).
    std::function<Result<Updater>()> make_updater;
    // Emits `update:available` to the web interface; failures are the emitter's to drop.
    std::function<void(const UpdateInfo&)> emit_available;
    // Shows a desktop notification (title, body) and waits for it: the failure text, or
    // nothing once it is shown.
    std::function<std::optional<std::string>(const std::string&, const std::string&)> notify;
    // The interface language of the `locale` setting now (lang_from_locale); default English.
    std::function<std::size_t()> ui_lang;
    // Installs a package and starts the new version; answers only once that is done, or with
    // the failure. Default: the archive install over the running program's folder.
    std::function<Result<void>(const PendingUpdate&)> install;
    // Passed to the default install: runs right before the new version starts (true), and
    // with false when starting it failed (the shell releases and takes back its
    // single-instance guard here).
    std::function<void(bool starting)> before_start;
    // Ends the program with exit code 0 after a successful install (the shell's clean-up
    // first). Default: std::exit(0).
    std::function<void()> end_program;
};

class UpdateService {
public:
    explicit UpdateService(UpdateHooks hooks);

    UpdateState& state() { return state_; }
    bool has_pending_update() const { return state_.has_pending(); }

    // One complete check; the new version when an update was downloaded, verified and stored.
    // Never fails: failures are logged.
    std::optional<std::string> check_and_download_update();

    // Takes the waiting update and installs it; on success the program is ended. Failure:
    // Io with the text (nothing waits afterwards).
    Result<void> apply_pending_update();

    // The tray item: installs a waiting update, or checks, and says so when nothing was found.
    void tray_update_app();

private:
    UpdateHooks hooks_;
    UpdateState state_;
};

// Waits the given time; false when the loop is to stop instead.
using Sleeper = std::function<bool(std::chrono::seconds)>;

inline constexpr std::chrono::seconds kFirstCheckDelay{15};
inline constexpr std::chrono::seconds kCheckInterval{21600};

// The update loop: 15 s, then a check (skipped while an update waits) and 21600 s after it
// ended, again and again. Returns only when the sleeper says stop.
void run_update_loop(UpdateService& service, const Sleeper& sleep);

// The loop on a thread of its own, started at once; stopped and joined on destruction.
class UpdateLoop {
public:
    // Without a sleeper the loop waits in real time and stop() cuts a wait short.
    explicit UpdateLoop(UpdateService& service, Sleeper sleeper = {});
    ~UpdateLoop();
    UpdateLoop(const UpdateLoop&) = delete;
    UpdateLoop& operator=(const UpdateLoop&) = delete;
    void stop();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace mvr::update
