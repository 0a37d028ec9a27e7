/*
 * Writes a parsed JSON value as compact text that cannot fail.
 */
#include "base/json_writer.h"

namespace mvr {

std::string dump_compact(const nlohmann::ordered_json& value) {
    // Indent -1 means no line breaks; replace swaps invalid UTF-8 for U+FFFD instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace mvr
