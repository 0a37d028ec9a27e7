#pragma once
// A message of the page, read as JSON once its depth is known to be within bounds.

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace mvr::shell {

// A page message as JSON; none when it is not JSON or nests records and lists deeper than
// the JSON reader's limit (copying and writing out a value recurse once per level).
std::optional<nlohmann::ordered_json> parse_page_message(std::string_view text);

}  // namespace mvr::shell
