#include "session/partner_outputs.h"

#include <cstdio>

#include "api/api_client.h"
#include "base/log.h"
#include "base/utf8.h"
#include "db/database.h"
#include "download/downloader.h"
#include "download/local_path.h"
#include "download/timestamp.h"
#include "session/app_state.h"
#include "session/jobs_pass.h"
#include "session/mirror_cycle.h"
#include "session/paging.h"
#include "session/session.h"

namespace mvr {
namespace fs = std::filesystem;

bool is_partner_output_path(const std::vector<std::string_view>& components) {
    for (auto c : components)
        if (c == kPartnerFolder) return true;
    return false;
}

std::string debug_optional_text(const std::optional<std::string>& text) {
    if (!text) return "None";
    std::string out = "Some(\"";
    const std::string& s = *text;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default: {
                char buf[16];
                if (c < 0x20 || c == 0x7f) {
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else if (const utf8::Sequence seq = utf8::decode(s, i);
                           seq.length && seq.code_point >= 0x80 && seq.code_point <= 0x9F) {
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(seq.code_point));
                    out += buf;
                    i += seq.length - 1;
                } else {
                    out += static_cast<char>(c);
                }
            }
        }
    }
    out += "\")";
    return out;
}

namespace {

// The path test of a partner output: present, at least one component, and a "_da-partner"
// folder somewhere before the file name.
bool accepted_partner_path(const std::optional<std::string>& path) {
    if (!path) return false;
    auto comps = split_path_components(*path);
    if (comps.empty()) return false;
    std::vector<std::string_view> folders;
    for (size_t i = 0; i + 1 < comps.size(); ++i) folders.push_back(comps[i].text);
    return is_partner_output_path(folders);
}

constexpr PageNames kOutputsPages{"outputs/mirror", "output partner"};

// The one line of a pass that ends early; its new files and clashes stay out of the summary.
void log_pass_failed(const AppError& e) {
    logs::get(logs::kSession)->warn("output partner non sincronizzati: {}", log_escape(app_error_message(e)));
}

// The settings a pass reads once, when it starts.
struct PassSettings {
    fs::path root;
    std::uint32_t retention_months;
};

PassSettings read_pass_settings(AppState& state) {
    return state.config.with([](const Config& c) { return PassSettings{c.root_dir, c.retention_months}; });
}

// Whether files can be put under the root at all; a root that cannot is said once a pass.
bool usable_root(const fs::path& root) {
    const bool usable = !root.empty() && root.is_absolute();
    if (!usable)
        logs::get(logs::kSession)
            ->warn("output partner: cartella radice '{}' vuota o relativa, nessun file scaricato",
                   log_escape(root.string()));
    return usable;
}

// What one pass holds from its first page to its last.
struct OutputsRun {
    OutputsRun(AppState& s, std::uint64_t session_epoch, PassSettings settings, std::vector<StandingClash>& stand)
        : state(s),
          epoch(session_epoch),
          standing(stand),
          root(std::move(settings.root)),
          retention_months(settings.retention_months),
          month(current_utc_month()),
          root_ok(usable_root(root)),
          dest(root, s.data_dir) {}

    bool ended() const { return !session_still(state, epoch); }

    AppState& state;
    const std::uint64_t epoch;
    // The summary's own: a clash found stands however the pass ends.
    std::vector<StandingClash>& standing;
    const fs::path root;
    const std::uint32_t retention_months;
    const UtcMonth month;
    const bool root_ok;
    DestinationRoot dest;  // resolved once for the whole pass
    std::uint64_t tally = 0;
    std::vector<CollisionItem> clashes;
};

// The row of an output downloaded or found in place; a failure to write it is only logged.
// Fails only when the session has ended.
Result<void> record_output(OutputsRun& run, const PendingOutboundOutput& out, const std::string& id) {
    PartnerOutputRow row{id,
                         out.job_id.to_string(),
                         out.job_item_codice,
                         out.partner_nome,
                         out.tipo,
                         out.filename,
                         join_local_path(run.root, *out.suggested_local_path),
                         out.caricato_at,
                         utc_now_text()};
    Result<void> up = [&]() -> Result<void> {
        auto store = run.state.store.lock();
        if (run.ended()) return AppError::no_session();
        return upsert_partner_output(store->db, row);
    }();
    if (!up.ok() && up.error().kind() == AppError::Kind::NoSession) return up;
    if (!up.ok())
        logs::get(logs::kSession)
            ->warn("output partner {} non registrato: {}", log_escape(out.filename),
                   log_escape(app_error_message(up.error())));
    return ok();
}

// One output of a page: its path tested, its file settled and its row recorded, or skipped
// with a line in the log. Fails only when the session has ended.
Result<void> settle_output(OutputsRun& run, const PendingOutboundOutput& out) {
    auto log = logs::get(logs::kSession);
    const std::string id = out.job_output_file_id.to_string();
    if (!accepted_partner_path(out.suggested_local_path)) {
        log->error("output_partner_path_anomalo (backend) id={} path={}", id,
                   log_escape(debug_optional_text(out.suggested_local_path)));
        return ok();
    }
    if (!run.root_ok) return ok();
    if (run.ended()) return AppError::no_session();
    if (swept_by_retention(*out.suggested_local_path, run.retention_months, run.month)) {
        log->debug("output partner {} id={} in una cartella mensile oltre la conservazione, non scaricato",
                   log_escape(out.filename), id);
        return ok();
    }
    DownloadRequest req{"out:" + id, *out.suggested_local_path, out.filename, out.url, out.size_bytes, out.sha256,
                        run.epoch};
    auto res = download_mirror_file(download_state(run.state), run.dest, req);
    if (!res.ok() && res.error().kind() == AppError::Kind::NoSession) return std::move(res).error();
    if (!res.ok()) {
        log->warn("output partner {} (id={}) non scaricato: {}", log_escape(out.filename), id,
                  log_escape(app_error_message(res.error())));
        return ok();
    }
    if (res->collision) run.clashes.push_back(std::move(*res->collision));
    if (res->standing) run.standing.push_back(std::move(*res->standing));
    if (res->outcome == SyncOutcome::Conflict) return ok();
    if (res->outcome == SyncOutcome::Downloaded) ++run.tally;
    return record_output(run, out, id);
}

// Every page in turn, until no cursor comes, a cursor repeats or the page bound is reached.
Result<void> read_pages(OutputsRun& run, std::optional<std::uint32_t> days, const std::string& token) {
    std::optional<std::string> cursor;
    CursorTrail trail(run.state.max_pages);
    for (;;) {
        if (run.ended()) return AppError::no_session();
        auto page = fetch_outputs_mirror_page(*run.state.client, run.state.api_base, days, token, cursor);
        if (!page.ok()) return std::move(page).error();
        MVR_TRY(take_page_logged(kOutputsPages, cursor, days, page->items.size(), page->next_cursor));
        run.dest.renew();
        for (const auto& out : page->items) MVR_TRY(settle_output(run, out));
        if (trail.after_page_logged(page->next_cursor, kOutputsPages.endpoint) != CursorTrail::Step::Follow)
            return ok();
        cursor = page->next_cursor;
    }
}

}  // namespace

void sync_partner_outputs(std::optional<std::uint32_t> days, AppState& state, SyncSummary& summary,
                          std::optional<std::uint64_t> session_epoch) {
    auto token = ensure_session_token(state);
    if (!token.ok()) return log_pass_failed(token.error());
    OutputsRun run(state, session_epoch.value_or(token->epoch), read_pass_settings(state), summary.standing);
    if (auto pages = read_pages(run, days, token->token); !pages.ok()) return log_pass_failed(pages.error());
    if (run.tally > 0 || !run.clashes.empty())
        logs::get(logs::kSession)->info("output partner: {} scaricati, {} conflitti", run.tally, run.clashes.size());
    summary.downloaded += run.tally;  // both are counts of files handled one by one: no overflow
    for (auto& c : run.clashes) summary.collisions.push_back(std::move(c));
}

Result<std::vector<PartnerOutputRow>> list_partner_output_rows(AppState& state) {
    return list_recent_partner_outputs(state.store.lock()->db, kPartnerListLimit);
}

}  // namespace mvr
