#pragma once
// Just enough URL parsing for origins: scheme, host and port of an absolute address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mvr::manifest {

struct UrlParts {
    std::string scheme;                 // lower case
    std::string host;                   // lower case; empty for addresses without authority
    std::optional<std::uint16_t> port;  // nothing when absent or the scheme's default
    std::string path;                   // what follows the authority, query and fragment included
};

// Nothing when `url` is not an absolute address ("scheme:...") or its port is not a number.
std::optional<UrlParts> parse_url(std::string_view url);

// Same scheme, host and port.
bool same_origin(const UrlParts& a, const UrlParts& b);

}  // namespace mvr::manifest
