/*
 * Builds the script texts the shell runs in the page: a call into window.__MVR__ that hands one
 * event to one page callback, one that settles a pending call, and the bridge script itself,
 * copied once from the embedded text.
 */
#include "shell/bridge_script.h"

namespace mvr::shell {
using json = nlohmann::ordered_json;

// The text of bridge_script.js, embedded at build time.
extern const char kBridgeScriptText[];

std::string event_script(const std::string& event, uint64_t listener, uint64_t handler,
                         const std::string& payload_json) {
    // The event name goes through a JSON dump, so quotes in it are escaped; payload_json is
    // spliced in unchanged and must already be JSON text.
    return "window.__MVR__&&window.__MVR__.__callback(" + std::to_string(handler) +
           ",{\"event\":" + json(event).dump() + ",\"id\":" + std::to_string(listener) +
           ",\"payload\":" + payload_json + "})";
}

std::string reply_script(const json& call_id, bool ok, const std::string& value_json) {
    return "window.__MVR__&&window.__MVR__.__reply(" + call_id.dump() + "," + (ok ? "true" : "false") + "," +
           value_json + ")";
}

const std::string& bridge_script() {
    static const std::string s = kBridgeScriptText;
    return s;
}

}  // namespace mvr::shell
