/*
 * Holds one downloaded update until it is installed, checks for updates on a schedule, and builds
 * the update notices in the user's language. UpdateService fills any hook left empty with a
 * default when it is built. check_and_download_update stores a PendingUpdate in UpdateState, whose
 * mutex guards the single slot. apply_pending_update takes that update, installs it through the
 * install hook, and then ends the program. UpdateLoop runs run_update_loop on its own thread until
 * stop is called.
 */
#include "update/update_service.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "language/native_texts.h"
#include "update/installer.h"

namespace mvr::update {
std::string update_info_json(const UpdateInfo& info) {
    nlohmann::ordered_json j;
    j["version"] = info.version;
    // A missing note is written as JSON null, so the "notes" key is always present; dump replaces
    // invalid UTF-8 instead of throwing.
    j["notes"] = info.notes ? nlohmann::ordered_json(*info.notes) : nlohmann::ordered_json(nullptr);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool UpdateState::has_pending() const {
    std::lock_guard lock(m_);
    return pending_.has_value();
}

void UpdateState::store(PendingUpdate update) {
    std::optional<PendingUpdate> dropped;
    {
        std::lock_guard lock(m_);
        // The replaced update is moved out so that it is destroyed after the lock is released, at
        // the end of the function.
        dropped = std::move(pending_);
        pending_ = std::move(update);
    }
}

std::optional<PendingUpdate> UpdateState::take() {
    std::lock_guard lock(m_);
    std::optional<PendingUpdate> out = std::move(pending_);
    // A moved-from optional stays engaged, so reset is needed for has_pending to report false
    // afterwards.
    pending_.reset();
    return out;
}

std::string update_notice_title(std::size_t lang) { return native_text(Text::UpdateNoticeTitle, lang_at(lang)); }

std::string update_notice_body(std::size_t lang, const std::string& version) {
    return fill_placeholder(native_text(Text::UpdateNoticeBody, lang_at(lang)), "v", version);
}

std::string no_update_body(std::size_t lang) { return native_text(Text::NoUpdate, lang_at(lang)); }

std::string update_failed_body(std::size_t lang) { return native_text(Text::UpdateFailed, lang_at(lang)); }

std::string update_rolled_back_body(std::size_t lang) { return native_text(Text::UpdateRolledBack, lang_at(lang)); }

std::string update_refused_body(std::size_t lang) { return native_text(Text::UpdateRefused, lang_at(lang)); }

std::string update_no_space_body(std::size_t lang) { return native_text(Text::UpdateNoSpace, lang_at(lang)); }

const char* update_failure_code(InstallFailure why) {
    switch (why) {
        case InstallFailure::NoSpace: return "no_space";
        case InstallFailure::NotOwnFolder: return "not_own_folder";
        case InstallFailure::NotVerified: return "not_verified";
        case InstallFailure::NotStarted: return "not_started";
        // Other, and any value not listed here, gives "failed".
        case InstallFailure::Other: break;
    }
    return "failed";
}

namespace {
// Tests shorten the probation through the environment (whole seconds, 1 to 600).
std::chrono::milliseconds probation_from_env() {
    // The default is 60 s. "30" gives 30 s; "30s" (end points at 's'), "0" and "601" all keep the
    // default.
    std::chrono::milliseconds probation{60000};
    if (const char* v = std::getenv("MVR_UPDATE_PROBATION_S")) {
        char* end = nullptr;
        long s = std::strtol(v, &end, 10);
        if (end != v && *end == '\0' && s >= 1 && s <= 600) probation = std::chrono::seconds(s);
    }
    return probation;
}
}  // namespace

UpdateService::UpdateService(UpdateHooks hooks) : hooks_(std::move(hooks)) {
    if (!hooks_.make_updater) hooks_.make_updater = [] { return Updater::build(default_updater_config()); };
    // The default language index is 1.
    if (!hooks_.ui_lang) hooks_.ui_lang = [] { return std::size_t{1}; };
    if (!hooks_.install) {
        InstallHooks install_hooks;
        install_hooks.before_start = hooks_.before_start;
        install_hooks.probation = probation_from_env();
        // The user asked for the install: a refusal is said, not only logged.
        install_hooks.refused = [notify = hooks_.notify, ui_lang = hooks_.ui_lang] {
            if (!notify) return;
            if (auto failed = notify("Mevrano Fetchwell", update_refused_body(ui_lang())))
                logs::get(logs::kUpdate)->warn("notifica aggiornamento fallita: {}", log_escape(*failed));
        };
        // The install's own text goes to the log; the page and the user get why, in their
        // language, and a full disk its notice too (a refusal has its own).
        hooks_.install = [install_hooks, notify = hooks_.notify,
                          ui_lang = hooks_.ui_lang](const PendingUpdate& p) -> Result<void> {
            auto target = current_install_target();
            if (!target) {
                logs::get(logs::kUpdate)->warn("{}", log_escape(target.error().text()));
                return AppError::update(update_failure_code(InstallFailure::Other));
            }
            InstallFailure why = InstallFailure::Other;
            // Each call works on its own copy, so failed writes only into this call's local why.
            InstallHooks hooks = install_hooks;
            hooks.failed = [&why](InstallFailure f) { why = f; };
            auto installed = install_archive_package_fd(p.package.fd(), *target, hooks);
            if (installed) return installed;
            logs::get(logs::kUpdate)->warn("{}", log_escape(installed.error().text()));
            // Only a full disk gets a notice here; a refusal already gets one from
            // install_hooks.refused.
            if (why == InstallFailure::NoSpace && notify)
                if (auto failed = notify("Mevrano Fetchwell", update_no_space_body(ui_lang())))
                    logs::get(logs::kUpdate)->warn("notifica aggiornamento fallita: {}", log_escape(*failed));
            return AppError::update(update_failure_code(why));
        };
    }
    if (!hooks_.end_program) hooks_.end_program = [] { std::exit(0); };
}

std::optional<std::string> UpdateService::check_and_download_update() {
    auto log = logs::get(logs::kUpdate);
    auto updater = hooks_.make_updater();
    if (!updater) {
        log->debug("updater non disponibile: {}", log_escape(updater.error().text()));
        return std::nullopt;
    }
    auto found = updater->check();
    if (!found) {
        log->debug("check aggiornamenti fallito: {}", log_escape(found.error().text()));
        return std::nullopt;
    }
    if (!found->has_value()) {
        log->debug("nessun aggiornamento disponibile");
        return std::nullopt;
    }
    // version and notes are copied out because release is moved into the PendingUpdate below,
    // after it has been used for the download.
    Release release = std::move(**found);
    std::string version = release.version;
    std::optional<std::string> notes = release.notes;

    auto package = updater->download(release);
    if (!package) {
        log->warn("download aggiornamento {} fallito: {}", log_escape(version), log_escape(package.error().text()));
        return std::nullopt;
    }
    log->info("aggiornamento {} scaricato, pronto da installare", log_escape(version));
    // The update is stored before it is announced, so a reply to the notice finds it; any earlier
    // pending update is replaced.
    state_.store(PendingUpdate{std::move(release), version, std::move(*package)});

    if (hooks_.emit_available) hooks_.emit_available(UpdateInfo{version, notes});
    if (hooks_.notify) {
        std::size_t lang = hooks_.ui_lang();
        if (auto failed = hooks_.notify(update_notice_title(lang), update_notice_body(lang, version)))
            log->warn("notifica aggiornamento fallita: {}", log_escape(*failed));
    }
    return version;
}

Result<void> UpdateService::apply_pending_update() {
    // Taking empties the slot first, so a second call finds nothing and gets kNoneReadyCode. A
    // failed install does not put the update back, so a later check has to download it again.
    auto pending = state_.take();
    if (!pending) {
        logs::get(logs::kUpdate)->info("{}", kNothingToInstall);
        return AppError::update(kNoneReadyCode);
    }
    {
        PendingUpdate update = std::move(*pending);
        pending.reset();
        auto installed = hooks_.install(update);
        if (!installed) return installed.error();
        auto log = logs::get(logs::kUpdate);
        log->info("aggiornamento {} installato, riavvio l'app", log_escape(update.version));
        log->flush();
    }
    hooks_.end_program();
    return ok();
}

void UpdateService::tray_update_app() {
    if (has_pending_update()) {
        auto applied = apply_pending_update();
        if (!applied) logs::get(logs::kLib)->warn("apply update fallito: {}", log_escape(applied.error().text()));
        return;
    }
    // A check that errors also leads to the "no update" notice, because it returns nullopt like a
    // check that found nothing.
    if (check_and_download_update()) return;
    if (hooks_.notify) (void)hooks_.notify("Mevrano Fetchwell", no_update_body(hooks_.ui_lang()));
}

void run_update_loop(UpdateService& service, const Sleeper& sleep) {
    // The sleeper returns false when the loop must stop.
    if (!sleep(kFirstCheckDelay)) return;
    while (true) {
        // No check is made while an update is waiting, so the same update is not downloaded again.
        if (!service.has_pending_update()) service.check_and_download_update();
        if (!sleep(kCheckInterval)) return;
    }
}

UpdateLoop::UpdateLoop(UpdateService& service, Sleeper sleeper) {
    // With a given sleeper, stop_ is read only after the sleeper returns. Without one, wait_for
    // returns true as soon as stop_ is set, and the negation turns that into "stop".
    Sleeper wait = [this, sleeper = std::move(sleeper)](std::chrono::seconds d) {
        if (sleeper) {
            if (!sleeper(d)) return false;
            std::lock_guard lock(m_);
            return !stop_;
        }
        std::unique_lock lock(m_);
        return !cv_.wait_for(lock, d, [this] { return stop_; });
    };
    // service is captured by reference and must outlive this loop.
    thread_ = std::thread([&service, wait = std::move(wait)] { run_update_loop(service, wait); });
}

UpdateLoop::~UpdateLoop() {
    // stop comes first; otherwise join would wait for the rest of the current check interval.
    stop();
    if (thread_.joinable()) thread_.join();
}

void UpdateLoop::stop() {
    {
        std::lock_guard lock(m_);
        stop_ = true;
    }
    // The notification is sent after the lock is released; it wakes only the condition-variable
    // wait, not a custom sleeper.
    cv_.notify_all();
}

}  // namespace mvr::update
