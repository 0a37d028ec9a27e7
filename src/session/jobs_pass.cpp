#include "session/jobs_pass.h"

#include <algorithm>
#include <ctime>

#include "api/api_client.h"
#include "base/log.h"
#include "download/downloader.h"
#include "download/local_path.h"
#include "retention/retention.h"
#include "session/app_state.h"
#include "session/paging.h"

namespace mvr {
namespace fs = std::filesystem;

namespace {
constexpr PageNames kJobsPages{"mirror", "lavori"};
}  // namespace

Result<JobsPass> run_jobs_pass(AppState& state, const Config& snapshot, const SessionToken& session,
                               std::optional<std::uint32_t> days,
                               const std::function<void(const JobsPass&)>& after_page) {
    auto log = logs::get(logs::kSession);
    const fs::path root(snapshot.root_dir);
    const bool root_ok = !root.empty() && root.is_absolute();
    if (!root_ok)
        log->warn("mirror: cartella radice '{}' vuota o relativa, nessun file scaricato",
                  log_escape(snapshot.root_dir));
    bool wanted[std::size(kAllDownloadKinds)] = {};
    for (auto k : snapshot.download_kinds) wanted[static_cast<size_t>(k)] = true;

    JobsPass pass{JobMap(root), 0, 0, {}, {}, false, 0, std::nullopt};
    CursorTrail trail(state.max_pages);
    DestinationRoot dest(root, state.data_dir);  // resolved once for the whole pass
    const DownloadState dstate = download_state(state);
    std::optional<std::string> cursor;
    const UtcMonth month = current_utc_month();
    const auto ended = [&] {
        if (session_still(state, session.epoch)) return false;
        log->info("mirror: sessione chiusa, interrompo la sincronizzazione");
        return true;
    };
    for (;;) {
        if (ended()) return AppError::no_session();
        auto page = fetch_jobs_mirror_page(*state.client, state.api_base, days, session.token, cursor);
        if (!page.ok()) return std::move(page).error();
        MVR_TRY(take_page_logged(kJobsPages, cursor, days, page->items.size(), page->next_cursor));
        // The store's rows of the page's wanted files in one read; when that fails, each file
        // looks its own row up (and meets the error there).
        std::vector<DownloadRequest> requests;
        std::vector<std::string> ids;
        if (root_ok)
            for (const auto& item : page->items)
                if (wanted[static_cast<size_t>(item.kind)]) {
                    auto& req = requests.emplace_back(download_request_from_item(item));
                    req.session_epoch = session.epoch;
                    ids.push_back(req.file_id);
                }
        std::optional<PageRows> rows;
        if (!ids.empty())
            if (auto read = PageRows::read(dstate, ids); read.ok()) rows = std::move(read).value();
        size_t next_request = 0;
        for (const auto& item : page->items) {
            ++pass.files;
            add_file_to_job_map(pass.map, item);
            if (!root_ok) continue;
            if (!wanted[static_cast<size_t>(item.kind)]) {
                log->debug("lavori: file {} id={} di tipo {} non richiesto, saltato", log_escape(item.filename),
                           item.file_id.to_string(), download_kind_name(item.kind));
                continue;
            }
            if (ended()) return AppError::no_session();
            const DownloadRequest& req = requests[next_request++];
            if (swept_by_retention(req.suggested_local_path, snapshot.retention_months, month)) {
                log->debug("lavori: file {} id={} in una cartella mensile oltre la conservazione, non scaricato",
                           log_escape(item.filename), req.file_id);
                continue;
            }
            auto res = download_mirror_file(dstate, dest, req, rows ? &*rows : nullptr);
            if (!res.ok() && res.error().kind() == AppError::Kind::NoSession && ended()) return AppError::no_session();
            if (!res.ok()) {
                log->warn("file {} (id={}) non scaricato: {}", log_escape(item.filename), item.file_id.to_string(),
                          log_escape(app_error_message(res.error())));
                if (pass.unfetched++ == 0) pass.first_unfetched = res.error();
                continue;
            }
            if (res->outcome == SyncOutcome::Downloaded) ++pass.downloaded;
            if (res->standing) pass.standing.push_back(std::move(*res->standing));
            if (res->collision) pass.collisions.push_back(std::move(*res->collision));
        }
        if (rows)
            if (auto renewed = rows->renew_standing(dstate); !renewed.ok() && !ended())
                log->warn("conflitti della pagina non rinnovati nell'archivio: {}",
                          log_escape(app_error_message(renewed.error())));
        if (after_page) after_page(pass);
        const auto step = trail.after_page_logged(page->next_cursor, kJobsPages.endpoint);
        if (step == CursorTrail::Step::TooMany) pass.cut_off = true;
        if (step != CursorTrail::Step::Follow) break;
        cursor = std::move(page->next_cursor);
    }
    return pass;
}

UtcMonth current_utc_month() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return UtcMonth{tm.tm_year + 1900, static_cast<std::uint32_t>(tm.tm_mon + 1)};
}

bool swept_by_retention(std::string_view rel, std::uint32_t retention_months, const UtcMonth& now) {
    return in_expired_month(rel, retention_months, now.year, now.month);
}

void finish_jobs_pass(AppState& state, const JobsPass& pass, const Config& snapshot) {
    auto log = logs::get(logs::kSession);
    log->info("mirror: {} file, {} scaricati, {} conflitti", pass.files, pass.downloaded, pass.collisions.size());
    if (snapshot.retention_months == 0) return;
    const UtcMonth now = current_utc_month();
    const auto removed = sweep_retention(fs::path(snapshot.root_dir), snapshot.retention_months, now.year, now.month,
                                         state.store.part(&Store::db));
    if (removed > 0) log->info("retention: {} partizioni mensili rimosse", removed);
}

}  // namespace mvr
