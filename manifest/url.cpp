#include "manifest/url.h"

#include "base/url.h"

namespace mvr::manifest {

namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view text) {
    auto split = url::split(text);
    if (!split) return std::nullopt;
    UrlParts parts;
    parts.scheme = url::lower_ascii(split->scheme);
    parts.path = std::string(split->tail);
    // An address with no authority, such as "about:blank", keeps an empty host and no port.
    if (!split->authority) return parts;
    auto authority = url::split_authority(*split->authority);
    if (!authority) return std::nullopt;
    parts.host = url::lower_ascii(authority->host);
    // An empty port is no port; more than five digits are refused even with leading zeros.
    if (authority->port && !authority->port->empty()) {
        if (authority->port->size() > 5) return std::nullopt;
        parts.port = url::port_number(*authority->port);
        if (!parts.port) return std::nullopt;
    }
    if (parts.port && parts.port == default_port(parts.scheme)) parts.port.reset();
    return parts;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace mvr::manifest
