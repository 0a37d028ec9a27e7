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

constexpr PageNames kOutputsPages{"outputs/mirror", "output partner"};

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

}  // namespace

void sync_partner_outputs(std::optional<std::uint32_t> days, AppState& state, SyncSummary& summary,
                          std::optional<std::uint64_t> session_epoch) {
    auto log = logs::get(logs::kSession);
    auto fail = [&](const AppError& e) {
        log->warn("output partner non sincronizzati: {}", log_escape(app_error_message(e)));
    };
    auto token = ensure_session_token(state);
    if (!token.ok()) return fail(token.error());
    const std::uint64_t epoch = session_epoch.value_or(token->epoch);
    const auto ended = [&] { return !session_still(state, epoch); };
    const auto [root_dir, retention_months] =
        state.config.with([](const Config& c) { return std::pair(c.root_dir, c.retention_months); });
    const fs::path root = root_dir;
    const UtcMonth month = current_utc_month();

    std::uint64_t tally = 0;
    std::vector<CollisionItem> clashes;
    std::optional<std::string> cursor;
    CursorTrail trail(state.max_pages);
    const bool root_ok = !root.empty() && root.is_absolute();
    if (!root_ok)
        log->warn("output partner: cartella radice '{}' vuota o relativa, nessun file scaricato",
                  log_escape(root.string()));
    DestinationRoot dest(root, state.data_dir);  // resolved once for the whole pass
    for (;;) {
        if (ended()) return fail(AppError::no_session());
        auto page = fetch_outputs_mirror_page(*state.client, state.api_base, days, token->token, cursor);
        if (!page.ok()) return fail(page.error());
        if (auto taken = take_page_logged(kOutputsPages, cursor, days, page->items.size(), page->next_cursor);
            !taken.ok())
            return fail(taken.error());
        for (const auto& out : page->items) {
            const std::string id = out.job_output_file_id.to_string();
            if (!accepted_partner_path(out.suggested_local_path)) {
                log->error("output_partner_path_anomalo (backend) id={} path={}", id,
                           log_escape(debug_optional_text(out.suggested_local_path)));
                continue;
            }
            if (!root_ok) continue;
            if (ended()) return fail(AppError::no_session());
            if (swept_by_retention(*out.suggested_local_path, retention_months, month)) {
                log->debug("output partner {} id={} in una cartella mensile oltre la conservazione, non scaricato",
                           log_escape(out.filename), id);
                continue;
            }
            DownloadRequest req{
                "out:" + id, *out.suggested_local_path, out.filename, out.url, out.size_bytes, out.sha256, epoch};
            auto res = download_mirror_file(download_state(state), dest, req);
            if (!res.ok() && res.error().kind() == AppError::Kind::NoSession) return fail(res.error());
            if (!res.ok()) {
                log->warn("output partner {} (id={}) non scaricato: {}", log_escape(out.filename), id,
                          log_escape(app_error_message(res.error())));
                continue;
            }
            if (res->collision) clashes.push_back(std::move(*res->collision));
            if (res->standing) summary.standing.push_back(std::move(*res->standing));
            if (res->outcome == SyncOutcome::Conflict) continue;
            if (res->outcome == SyncOutcome::Downloaded) ++tally;
            PartnerOutputRow row{id,
                                 out.job_id.to_string(),
                                 out.job_item_codice,
                                 out.partner_nome,
                                 out.tipo,
                                 out.filename,
                                 join_local_path(root, *out.suggested_local_path),
                                 out.caricato_at,
                                 utc_now_text()};
            Result<void> up = [&]() -> Result<void> {
                auto store = state.store.lock();
                if (ended()) return AppError::no_session();
                return upsert_partner_output(store->db, row);
            }();
            if (!up.ok() && up.error().kind() == AppError::Kind::NoSession) return fail(up.error());
            if (!up.ok())
                log->warn("output partner {} non registrato: {}", log_escape(out.filename),
                          log_escape(app_error_message(up.error())));
        }
        if (trail.after_page_logged(page->next_cursor, kOutputsPages.endpoint) != CursorTrail::Step::Follow) break;
        cursor = page->next_cursor;
    }
    if (tally > 0 || !clashes.empty()) log->info("output partner: {} scaricati, {} conflitti", tally, clashes.size());
    summary.downloaded += tally;  // both are counts of files handled one by one: no overflow
    for (auto& c : clashes) summary.collisions.push_back(std::move(c));
}

Result<std::vector<PartnerOutputRow>> list_partner_output_rows(AppState& state) {
    return list_recent_partner_outputs(state.store.lock()->db, kPartnerListLimit);
}

}  // namespace mvr
