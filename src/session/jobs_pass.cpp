#include "session/jobs_pass.h"

#include <algorithm>
#include <array>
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

using WantedKinds = std::array<bool, std::size(kAllDownloadKinds)>;

WantedKinds wanted_kinds(const Config& snapshot) {
    WantedKinds wanted{};
    for (auto k : snapshot.download_kinds) wanted[static_cast<size_t>(k)] = true;
    return wanted;
}

// Whether files can be put under the root at all; a root that cannot is said once a pass.
bool usable_root(const fs::path& root, const std::string& shown) {
    const bool usable = !root.empty() && root.is_absolute();
    if (!usable)
        logs::get(logs::kSession)
            ->warn("mirror: cartella radice '{}' vuota o relativa, nessun file scaricato", log_escape(shown));
    return usable;
}

// What one pass holds from its first page to its last.
struct JobsRun {
    JobsRun(AppState& s, const Config& snap, const SessionToken& sess)
        : state(s),
          snapshot(snap),
          session(sess),
          root(snap.root_dir),
          root_ok(usable_root(root, snap.root_dir)),
          wanted(wanted_kinds(snap)),
          pass{JobMap(root), 0, 0, {}, {}, false, 0, std::nullopt},
          dest(root, s.data_dir),
          dstate(download_state(s)),
          month(current_utc_month()) {}

    // Whether the pass's session has ended, which is said each time it is found.
    bool ended() const {
        if (session_still(state, session.epoch)) return false;
        logs::get(logs::kSession)->info("mirror: sessione chiusa, interrompo la sincronizzazione");
        return true;
    }
    bool wants(const MirrorFileItem& item) const { return wanted[static_cast<size_t>(item.kind)]; }

    AppState& state;
    const Config& snapshot;
    const SessionToken& session;
    const fs::path root;
    const bool root_ok;
    const WantedKinds wanted;
    JobsPass pass;
    DestinationRoot dest;  // resolved once for the whole pass
    const DownloadState dstate;
    const UtcMonth month;
};

// The requests of the page's wanted files, in page order (none when the root is unusable).
std::vector<DownloadRequest> page_requests(const JobsRun& run, const std::vector<MirrorFileItem>& items) {
    std::vector<DownloadRequest> requests;
    if (!run.root_ok) return requests;
    for (const auto& item : items)
        if (run.wants(item)) {
            auto& req = requests.emplace_back(download_request_from_item(item));
            req.session_epoch = run.session.epoch;
        }
    return requests;
}

// The store's rows of the page's wanted files in one read; when that fails, each file looks
// its own row up (and meets the error there).
std::optional<PageRows> read_page_rows(const JobsRun& run, const std::vector<DownloadRequest>& requests) {
    if (requests.empty()) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& req : requests) ids.push_back(req.file_id);
    if (auto read = PageRows::read(run.dstate, ids); read.ok()) return std::move(read).value();
    return std::nullopt;
}

// One wanted file of the page settled, or left for the next cycle with a warning. Fails only
// when the session has ended.
Result<void> settle_file(JobsRun& run, const MirrorFileItem& item, const DownloadRequest& req,
                         std::optional<PageRows>& rows) {
    auto log = logs::get(logs::kSession);
    if (swept_by_retention(req.suggested_local_path, run.snapshot.retention_months, run.month)) {
        log->debug("lavori: file {} id={} in una cartella mensile oltre la conservazione, non scaricato",
                   log_escape(item.filename), req.file_id);
        return ok();
    }
    auto res = download_mirror_file(run.dstate, run.dest, req, rows ? &*rows : nullptr);
    if (!res.ok() && res.error().kind() == AppError::Kind::NoSession && run.ended()) return AppError::no_session();
    JobsPass& pass = run.pass;
    if (!res.ok()) {
        log->warn("file {} (id={}) non scaricato: {}", log_escape(item.filename), item.file_id.to_string(),
                  log_escape(app_error_message(res.error())));
        if (pass.unfetched++ == 0) pass.first_unfetched = res.error();
        return ok();
    }
    if (res->outcome == SyncOutcome::Downloaded) ++pass.downloaded;
    if (res->standing) pass.standing.push_back(std::move(*res->standing));
    if (res->collision) pass.collisions.push_back(std::move(*res->collision));
    return ok();
}

// Every item of the page counted into the job map and each wanted file settled, in page
// order, then the page's standing clashes renewed in the store. Fails only when the session
// has ended.
Result<void> settle_page(JobsRun& run, const std::vector<MirrorFileItem>& items) {
    auto log = logs::get(logs::kSession);
    run.dest.renew();
    const std::vector<DownloadRequest> requests = page_requests(run, items);
    std::optional<PageRows> rows = read_page_rows(run, requests);
    size_t next_request = 0;
    for (const auto& item : items) {
        ++run.pass.files;
        add_file_to_job_map(run.pass.map, item);
        if (!run.root_ok) continue;
        if (!run.wants(item)) {
            log->debug("lavori: file {} id={} di tipo {} non richiesto, saltato", log_escape(item.filename),
                       item.file_id.to_string(), download_kind_name(item.kind));
            continue;
        }
        if (run.ended()) return AppError::no_session();
        MVR_TRY(settle_file(run, item, requests[next_request++], rows));
    }
    if (rows)
        if (auto renewed = rows->renew_standing(run.dstate); !renewed.ok() && !run.ended())
            log->warn("conflitti della pagina non rinnovati nell'archivio: {}",
                      log_escape(app_error_message(renewed.error())));
    return ok();
}

}  // namespace

Result<JobsPass> run_jobs_pass(AppState& state, const Config& snapshot, const SessionToken& session,
                               std::optional<std::uint32_t> days,
                               const std::function<void(const JobsPass&)>& after_page) {
    JobsRun run(state, snapshot, session);
    CursorTrail trail(state.max_pages);
    std::optional<std::string> cursor;
    for (;;) {
        if (run.ended()) return AppError::no_session();
        auto page = fetch_jobs_mirror_page(*state.client, state.api_base, days, session.token, cursor);
        if (!page.ok()) return std::move(page).error();
        MVR_TRY(take_page_logged(kJobsPages, cursor, days, page->items.size(), page->next_cursor));
        MVR_TRY(settle_page(run, page->items));
        if (after_page) after_page(run.pass);
        const auto step = trail.after_page_logged(page->next_cursor, kJobsPages.endpoint);
        if (step == CursorTrail::Step::TooMany) run.pass.cut_off = true;
        if (step != CursorTrail::Step::Follow) break;
        cursor = std::move(page->next_cursor);
    }
    return std::move(run.pass);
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
