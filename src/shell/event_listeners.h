#pragma once
// The page's event listeners.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace mvr::shell {

// The page's listeners: event name -> (listener id, page callback id). Main thread only.
class EventListeners {
public:
    uint64_t listen(const std::string& event, uint64_t handler);
    void unlisten(const std::string& event, uint64_t listener);
    std::vector<std::pair<uint64_t, uint64_t>> of(const std::string& event) const;
    // A new document: the old page's callbacks are gone with it.
    void clear() { by_event_.clear(); }

private:
    uint64_t next_ = 1;
    std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> by_event_;
};

}  // namespace mvr::shell
