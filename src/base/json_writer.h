#pragma once
// Compact JSON writing shared by the records.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace mvr {

// Compact text, members in insertion order, non-ASCII as UTF-8; invalid UTF-8 becomes
// U+FFFD, so writing cannot fail.
std::string dump_compact(const nlohmann::ordered_json& value);

inline nlohmann::ordered_json optional_value(const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

}  // namespace mvr
