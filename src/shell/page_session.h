#pragma once
// What the page in the window gets, and what outlives it. The window's web view goes while the
// window is hidden, and a page starts again with every view; this keeps what the program told
// while no page listened (banners, rows, progress, the tray's "Open settings") and the user's
// place that the page handed over, and decides what each page and each new listener gets back.
// It knows no toolkit: the shell runs the deliveries it answers.

#include "session/events.h"
#include "shell/event_listeners.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace mvr::shell {

struct ClashReport;

// The page keeps its place here (its tab, pages, unsaved settings, typed e-mail, dismissed
// banners) with `plugin:event|emit`, and a new page gets it back by listening to it.
inline constexpr const char* kPlaceEvent = "page:place";

class PageSession {
public:
    // One event to hand to one listener of the page.
    struct Delivery {
        std::string event;
        uint64_t listener;
        uint64_t handler;
        std::string payload;
    };

    // A new page (a new view, or a new document in it): its listeners start empty.
    void new_page();
    uint64_t page() const { return page_; }

    // A page's listen: the listener's id, and what it gets back at once.
    uint64_t listen(const std::string& event, uint64_t handler, std::vector<Delivery>& out);
    void unlisten(const std::string& event, uint64_t listener) { listeners_.unlisten(event, listener); }

    // An event the program tells the page: what goes to the page's listeners now.
    std::vector<Delivery> told(const std::string& event, const std::string& payload);

    // The page's own command, before it runs.
    void sent(const std::string& cmd);
    // The page's emit: its place, kept for the next page.
    void emitted(const std::string& event, const std::string& payload);

    // A command of page `page` answered: whether the answer still has its page, and what goes
    // to the page after it.
    bool answered(uint64_t page, const std::string& cmd, bool ok, const std::string& text,
                  std::vector<Delivery>& after);

    // The page's place as it last handed it over ("null" when none).
    const std::string& place() const { return place_; }

private:
    struct Held {
        std::string payload;
        uint64_t serial;
    };
    void hold(const std::string& event, const std::string& payload);
    void forget_account();
    void standing_clashes(const std::string& payload, std::vector<Delivery>& out);
    bool dismissed(const std::string& event, const std::string& payload) const;
    void keep_dismissed(const ClashReport& summary);
    void give_open_settings(std::vector<Delivery>& out);
    void give(const std::string& event, uint64_t listener, uint64_t handler, std::vector<Delivery>& out);

    uint64_t page_ = 0;
    EventListeners listeners_;
    std::map<std::string, Held> held_;
    uint64_t serial_ = 0;
    // The rows the current page has had (they outlive its views, so one page needs them once).
    uint64_t rows_given_ = 0;
    bool open_settings_pending_ = false;
    bool session_answered_ = false;
    std::string place_ = "null";
    // What the page handed back of the clashes the user dismissed: the key of a summary, which
    // stays dismissed while those very clashes stand, and the paths of a list, which stays
    // dismissed only as the list held when it was dismissed (`dismissed_serial_`).
    std::set<std::string> dismissed_clashes_;
    uint64_t dismissed_serial_ = 0;
    // The keys of the summaries the user dismissed (and, of one that named all its clashes,
    // the key of each): they stay dismissed, the page's later places aside, while clashes stand.
    std::set<std::string> dismissed_keys_;
};

}  // namespace mvr::shell
