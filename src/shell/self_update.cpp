#include "shell/self_update.h"

#include "base/log.h"
#include "session/events.h"
#include "shell/texts.h"
#include "update/installer.h"
#include "update/package_file.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace mvr::shell {
namespace {
std::mutex g_mutex;
std::shared_ptr<update::UpdateService> g_service;
}  // namespace

update::UpdateHooks self_update_hooks(ShellHost& host, Engine& engine, std::function<void(bool)> before_start) {
    update::UpdateHooks h;
    h.emit_available = [&host](const update::UpdateInfo& info) {
        host.emit_json_text(events::kUpdateAvailable, update::update_info_json(info));
    };
    h.notify = [&host](const std::string& title, const std::string& body) {
        return host.show_notification(title, body);
    };
    h.ui_lang = [&engine] { return static_cast<std::size_t>(lang_of(engine.locale())); };
    // The user asked for the restart: when the new version did not start, say so.
    h.before_start = [&host, &engine, before = std::move(before_start)](bool starting) {
        if (before) before(starting);
        if (starting) return;
        auto lang = static_cast<std::size_t>(lang_of(engine.locale()));
        if (auto failed = host.show_notification("Mevrano Fetchwell", update::update_failed_body(lang)))
            logs::get(logs::kUpdate)->warn("notifica aggiornamento fallita: {}", log_escape(*failed));
    };
    h.end_program = [&host] { host.quit(0); };
    return h;
}

void install_self_update(std::shared_ptr<update::UpdateService> service) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_service = std::move(service);
}

std::shared_ptr<update::UpdateService> self_update() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_service;
}

void start_self_update(ShellHost& host, Engine& engine, std::vector<std::string> endpoints, std::string pubkey,
                       std::function<void(bool)> before_start) {
    auto hooks = self_update_hooks(host, engine, std::move(before_start));
    hooks.make_updater = [endpoints = std::move(endpoints), pubkey = std::move(pubkey)] {
        update::UpdaterConfig c = update::default_updater_config();
        c.endpoints = endpoints;
        c.pubkey = pubkey;
        return update::Updater::build(c);
    };
    auto service = std::make_shared<update::UpdateService>(std::move(hooks));
    install_self_update(service);
    // Lives as long as the program; the program ends without unwinding it.
    static std::unique_ptr<update::UpdateLoop> loop;
    loop = std::make_unique<update::UpdateLoop>(*service);
}

void remove_update_leftovers() {
    update::remove_package_leftovers();
    if (auto target = update::current_install_target()) update::remove_install_leftovers(*target);
}

namespace {
// The folder this process runs from when it is a new version on trial: not the one that the
// installed path it was given leads to (through the installed folder's link).
std::optional<std::filesystem::path> trial_folder(const update::InstallTarget& target) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    auto folder = exe;
    for (auto p = target.program; !p.empty() && p != p.root_path(); p = p.parent_path()) folder = folder.parent_path();
    if (exe == target.folder / target.program || std::filesystem::equivalent(folder, target.folder, ec))
        return std::nullopt;
    return folder;
}
}  // namespace

update::SwapSettled settle_update_at_start() {
    auto target = update::current_install_target();
    if (!target) return {};
    // A new version on trial leaves its record to its watcher (or finishes it itself later).
    if (trial_folder(*target)) return {};
    return update::settle_swap(*target);
}

void update_after_working(const update::SwapSettled& settled) {
    auto target = update::current_install_target();
    if (!target) return;
    // Its page has come; a crash within the probation from now is still undone at the next
    // start, so the old copy stays until then.
    if (settled.kind == update::SwapSettled::Kind::Proving) update::begin_proving_start(*target);
    auto folder = trial_folder(*target);
    if (!folder) return;
    std::thread([t = *target, f = *folder] {
        while (!update::finish_trial_alone(t, f)) std::this_thread::sleep_for(std::chrono::seconds(2));
    }).detach();
}

void update_at_ordinary_end() { update::end_proving_start(); }

}  // namespace mvr::shell
