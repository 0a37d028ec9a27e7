/*
 * Keeps the page's listeners for each event name as (listener id, callback id) pairs. Ids come
 * from one counter starting at 1, so they never repeat across events.
 */
#include "shell/event_listeners.h"

#include <algorithm>

namespace mvr::shell {

uint64_t EventListeners::listen(const std::string& event, uint64_t handler) {
    uint64_t id = next_++;
    by_event_[event].emplace_back(id, handler);
    return id;
}

void EventListeners::unlisten(const std::string& event, uint64_t listener) {
    auto it = by_event_.find(event);
    if (it == by_event_.end()) return;
    auto& v = it->second;
    // Drops every pair with that id, and the event's entry once none remain.
    v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& p) { return p.first == listener; }), v.end());
    if (v.empty()) by_event_.erase(it);
}

std::vector<std::pair<uint64_t, uint64_t>> EventListeners::of(const std::string& event) const {
    auto it = by_event_.find(event);
    return it == by_event_.end() ? std::vector<std::pair<uint64_t, uint64_t>>{} : it->second;
}

}  // namespace mvr::shell
