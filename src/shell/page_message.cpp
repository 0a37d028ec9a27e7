#include "shell/page_message.h"

#include "base/json_reader.h"

namespace mvr::shell {
using json = nlohmann::ordered_json;

std::optional<json> parse_page_message(std::string_view text) {
    // The parser itself builds any depth without recursion, so the depth is counted on the
    // text first: outside strings every bracket opens or closes one level.
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > mvr::json::kMaxDepth) return std::nullopt;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    json msg = json::parse(text, nullptr, false);
    if (msg.is_discarded()) return std::nullopt;
    return msg;
}

}  // namespace mvr::shell
