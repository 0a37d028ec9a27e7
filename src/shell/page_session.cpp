#include "shell/page_session.h"

#include <nlohmann/json.hpp>

#include "session/notifications.h"
#include "shell/call_registry.h"

namespace mvr::shell {

// What a clash payload tells: a list of clashes found new (`alert:collision`), or the summary
// of the clashes that stand (events::kStandingClashes) with its key (the clashes' paths and
// digests) and the paths of its first items.
struct ClashReport {
    bool read = false;
    bool list = false;
    std::size_t count = 0;
    std::string key;
    std::set<std::string> paths;         // every path of a list; of a summary, those of its items
    std::string paths_key;               // clash_paths_key of every path
    std::vector<std::string> item_keys;  // of a summary: the key of each of its items alone
    bool whole() const { return !list && item_keys.size() == count; }
};

namespace {

// The paths of a clash list; empty when the payload is no list of clashes.
std::set<std::string> clash_paths(const std::string& payload) {
    std::set<std::string> paths;
    auto list = nlohmann::json::parse(payload, nullptr, false);
    if (!list.is_array()) return paths;
    for (const auto& item : list)
        if (item.is_object())
            if (auto p = item.find("path"); p != item.end() && p->is_string()) paths.insert(p->get<std::string>());
    return paths;
}

ClashReport clash_report(const std::string& payload) {
    ClashReport r;
    auto v = nlohmann::json::parse(payload, nullptr, false);
    if (v.is_array()) {
        r.paths = clash_paths(payload);
        r.read = true;
        r.list = true;
        r.count = v.size();
        r.key = clash_paths_key({r.paths.begin(), r.paths.end()});
        r.paths_key = r.key;
        return r;
    }
    if (!v.is_object()) return r;
    auto count = v.find("count");
    auto key = v.find("key");
    auto items = v.find("items");
    if (count == v.end() || !count->is_number_unsigned() || key == v.end() || !key->is_string() || items == v.end() ||
        !items->is_array())
        return r;
    r.read = true;
    r.count = count->get<std::size_t>();
    r.key = key->get<std::string>();
    r.paths = clash_paths(items->dump());
    if (auto p = v.find("paths_key"); p != v.end() && p->is_string()) r.paths_key = p->get<std::string>();
    if (auto k = v.find("item_keys"); k != v.end() && k->is_array())
        for (const auto& e : *k)
            if (e.is_string()) r.item_keys.push_back(e.get<std::string>());
    return r;
}

}  // namespace

void PageSession::new_page() {
    ++page_;
    listeners_.clear();  // the old page's callbacks are gone with it
    rows_given_ = 0;
    session_answered_ = false;
}

void PageSession::hold(const std::string& event, const std::string& payload) {
    held_[event] = Held{payload, ++serial_};
}

bool PageSession::dismissed(const std::string& event, const std::string& payload) const {
    if (event != events::kAlertCollision || (dismissed_clashes_.empty() && dismissed_keys_.empty())) return false;
    const ClashReport r = clash_report(payload);
    if (!r.read || r.count == 0) return false;
    // A summary whose key the page dismissed: the same clashes, each with the same digests on
    // both sides, or (all of them named) some of them. Another clash at a dismissed path has
    // another key.
    if (!r.list) {
        if (dismissed_clashes_.contains(r.key) || dismissed_keys_.contains(r.key)) return true;
        if (!r.whole() || r.item_keys.empty()) return false;
        for (const auto& k : r.item_keys)
            if (!dismissed_keys_.contains(k)) return false;
        return true;
    }
    // A list holds clashes found new, so a list at dismissed paths is a new clash: only the very
    // list that was shown when the page dismissed it stays dismissed.
    auto held = held_.find(events::kAlertCollision);
    if (held == held_.end() || held->second.serial != dismissed_serial_ || held->second.payload != payload)
        return false;
    for (const auto& p : r.paths)
        if (!dismissed_clashes_.contains(p)) return false;
    return !r.paths.empty();
}

void PageSession::give(const std::string& event, uint64_t listener, uint64_t handler, std::vector<Delivery>& out) {
    auto it = held_.find(event);
    if (it == held_.end() || dismissed(event, it->second.payload)) return;
    if (event == events::kJobsUpdated) {
        if (rows_given_ == it->second.serial) return;
        rows_given_ = it->second.serial;
    }
    out.push_back({event, listener, handler, it->second.payload});
}

uint64_t PageSession::listen(const std::string& event, uint64_t handler, std::vector<Delivery>& out) {
    uint64_t listener = listeners_.listen(event, handler);
    give(event, listener, handler, out);
    if (event == events::kTrayOpenSettings) give_open_settings(out);
    return listener;
}

std::vector<PageSession::Delivery> PageSession::told(const std::string& event, const std::string& payload) {
    std::vector<Delivery> out;
    if (event == events::kStandingClashes) {
        standing_clashes(payload, out);
        return out;
    }
    auto to = listeners_.of(event);
    if (event == events::kTrayLogout) forget_account();
    if (event == events::kMirrorHistoryDone || event == events::kMirrorHistoryError)
        held_.erase(events::kMirrorProgress);
    // The banners, rows and progress live in views that are built again at every change of
    // view: their latest payload outlives the page, as does the user's place.
    if (kept_for_new_page(event) || event == kPlaceEvent) {
        hold(event, payload);
        if (event == events::kJobsUpdated && !to.empty()) rows_given_ = serial_;
    }
    if (event == events::kTrayOpenSettings && (to.empty() || !session_answered_)) {
        // No page takes it yet: it goes to the page that opens.
        open_settings_pending_ = true;
        return out;
    }
    if (dismissed(event, payload)) return out;
    for (const auto& [listener, handler] : to) out.push_back({event, listener, handler, payload});
    return out;
}

// After a cycle: the clash banner follows the clashes that stand. None left, none is shown
// again; a list the page has not had (after a sign-in, or a clash gone and another come)
// reaches the page's listeners; the same clashes again change nothing.
void PageSession::standing_clashes(const std::string& payload, std::vector<Delivery>& out) {
    const ClashReport standing = clash_report(payload);
    if (!standing.read) return;
    if (standing.count == 0) {
        held_.erase(events::kAlertCollision);
        dismissed_clashes_.clear();
        dismissed_keys_.clear();
        return;
    }
    if (auto it = held_.find(events::kAlertCollision); it != held_.end()) {
        const ClashReport held = clash_report(it->second.payload);
        if (held.key == standing.key) return;
        // The summary of the very clashes of the list the cycle has just reported (or an earlier
        // one found them): the page shows them already, and a dismissal of the list holds for it.
        if (held.list && !standing.paths_key.empty() && held.paths_key == standing.paths_key) {
            if (dismissed(events::kAlertCollision, it->second.payload)) keep_dismissed(standing);
            hold(events::kAlertCollision, payload);
            return;
        }
    }
    hold(events::kAlertCollision, payload);
    if (dismissed(events::kAlertCollision, payload)) return;
    for (const auto& [listener, handler] : listeners_.of(events::kAlertCollision))
        out.push_back({events::kAlertCollision, listener, handler, payload});
}

void PageSession::sent(const std::string& cmd) {
    if (cmd == "login" || cmd == "logout") forget_account();
}

void PageSession::emitted(const std::string& event, const std::string& payload) {
    if (event != kPlaceEvent) return;
    auto place = nlohmann::json::parse(payload, nullptr, false);
    if (!place.is_object()) return;
    // Never a password, whatever a page sends.
    place.erase("password");
    place_ = place.dump();
    hold(kPlaceEvent, place_);
    std::set<std::string> dismissed;
    if (auto d = place.find("dismissed"); d != place.end() && d->is_array())
        for (const auto& p : *d)
            if (p.is_string()) dismissed.insert(p.get<std::string>());
    // A dismissal is the page handing over another list: it is of the clashes held now.
    if (dismissed != dismissed_clashes_)
        if (auto held = held_.find(events::kAlertCollision); held != held_.end()) {
            dismissed_serial_ = held->second.serial;
            // The summary the page has, or the one held in place of the list it has (the same
            // paths, told after it).
            const ClashReport r = clash_report(held->second.payload);
            if (!r.list &&
                (dismissed.contains(r.key) ||
                 (!r.paths_key.empty() && r.paths_key == clash_paths_key({dismissed.begin(), dismissed.end()}))))
                keep_dismissed(r);
        }
    dismissed_clashes_ = std::move(dismissed);
}

void PageSession::keep_dismissed(const ClashReport& summary) {
    dismissed_keys_.insert(summary.key);
    if (summary.whole()) dismissed_keys_.insert(summary.item_keys.begin(), summary.item_keys.end());
}

bool PageSession::answered(uint64_t page, const std::string& cmd, bool ok, const std::string& text,
                           std::vector<Delivery>& after) {
    // The rows a cycle answers are the rows a page that starts again shows first.
    if (cmd == calls::kPollNow && ok) {
        hold(events::kJobsUpdated, text);
        if (page == page_) rows_given_ = serial_;
    }
    if (page != page_) return false;  // call numbers start again in every page
    if (cmd == calls::kRestoreSession) {
        session_answered_ = true;
        give_open_settings(after);
    }
    return true;
}

void PageSession::give_open_settings(std::vector<Delivery>& out) {
    if (!open_settings_pending_ || !session_answered_) return;
    auto to = listeners_.of(events::kTrayOpenSettings);
    if (to.empty()) return;
    open_settings_pending_ = false;
    for (const auto& [listener, handler] : to) out.push_back({events::kTrayOpenSettings, listener, handler, "null"});
}

// A sign-in or sign-out: rows, clashes, files left unfetched and progress of the account before
// are not shown again (what still stands comes back with the next cycle).
void PageSession::forget_account() {
    held_.erase(events::kJobsUpdated);
    held_.erase(events::kAlertCollision);
    held_.erase(events::kSyncUnfetched);
    held_.erase(events::kMirrorProgress);
}

}  // namespace mvr::shell
