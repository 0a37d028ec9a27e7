#pragma once
// The scripts the shell runs in the page: the bridge injected before the page's own scripts
// (bridge_script.js), and the calls into it that deliver an event and settle a call.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace mvr::shell {

// The script text that delivers one event to one listener, and the one that settles a call.
std::string event_script(const std::string& event, uint64_t listener, uint64_t handler,
                         const std::string& payload_json);
std::string reply_script(const nlohmann::ordered_json& call_id, bool ok, const std::string& value_json);

// The script injected into every page before its own scripts (window.__MVR__).
const std::string& bridge_script();

}  // namespace mvr::shell
