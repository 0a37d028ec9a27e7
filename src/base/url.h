#pragma once
// The parts of an absolute address ("scheme:..."), cut where the URL grammar cuts them and
// handed back as written: nothing is decoded, lower-cased or refused beyond the grammar's
// cuts. Each reader of addresses keeps its own rules on top (what it decodes, which hosts
// and ports it takes).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mvr::url {

struct Parts {
    std::string_view scheme;                    // a letter, then letters, digits, "+", "-" or "."
    std::optional<std::string_view> authority;  // after "//", up to the first "/", "?" or "#"
    std::string_view tail;                      // the rest: path, query and fragment
};
// Nothing when the text does not begin with a scheme and ":".
std::optional<Parts> split(std::string_view text);

struct Authority {
    std::optional<std::string_view> userinfo;  // before the last "@"
    std::string_view host;                     // an IPv6 literal keeps its brackets
    std::optional<std::string_view> port;      // after the host's last ":", maybe empty
};
// Nothing when a "[" host is not closed or its "]" is followed by other than ":".
std::optional<Authority> split_authority(std::string_view authority);

// Decimal digits up to 65535, leading zeros allowed; nothing for any other text, empty included.
std::optional<std::uint16_t> port_number(std::string_view digits);

struct Tail {
    std::string_view path;                     // up to the first "?" or "#"
    std::optional<std::string_view> query;     // without its "?"
    std::optional<std::string_view> fragment;  // without its "#"
};
Tail split_tail(std::string_view tail);

// ASCII letters in lower case, other bytes as they are.
std::string lower_ascii(std::string_view s);

}  // namespace mvr::url
