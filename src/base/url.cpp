/*
 * Splits URL text into string_view parts without decoding or copying, so the caller's text must
 * outlive the parts. split takes the scheme and, after "//", the authority up to the first '/',
 * '?' or '#'. split_authority cuts the userinfo, host and port. split_tail cuts the path, query
 * and fragment. port_number reads a decimal port.
 */
#include "base/url.h"

#include <algorithm>

namespace mvr::url {

namespace {
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::optional<Parts> split(std::string_view text) {
    size_t colon = text.find(':');
    // The scheme must be non-empty, begin with a letter and hold only letters, digits, '+', '-'
    // and '.'.
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
    for (char c : text.substr(1, colon - 1))
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    Parts p;
    p.scheme = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);
    // Without "//" there is no authority: "about:blank" gives scheme "about" and tail "blank".
    if (rest.substr(0, 2) != "//") {
        p.tail = rest;
        return p;
    }
    rest.remove_prefix(2);
    // The min turns npos into the end of the text, so an authority with nothing after it takes the
    // rest.
    size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    p.authority = rest.substr(0, end);
    p.tail = rest.substr(end);
    return p;
}

std::optional<Authority> split_authority(std::string_view authority) {
    Authority a;
    // The last '@' is used, so an '@' inside the userinfo stays in the userinfo.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        a.userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
    }
    size_t port_colon = std::string_view::npos;
    // In a bracketed host, colons inside the brackets are not a port separator. After ']', only
    // ':' may follow, so "[fe80::1]x:1" is refused. The host keeps its brackets.
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            port_colon = close + 1;
        }
    } else {
        // Otherwise the last colon starts the port; "host:" gives an empty port.
        port_colon = authority.rfind(':');
    }
    a.host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) a.port = authority.substr(port_colon + 1);
    return a;
}

std::optional<std::uint16_t> port_number(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    unsigned long value = 0;
    for (char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // The value is checked after every digit, so a long digit string cannot overflow: "65536"
        // is refused at its last digit.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

Tail split_tail(std::string_view tail) {
    Tail t;
    // '#' is cut first, so a '?' after it belongs to the fragment: "/p#a?b" gives path "/p" and
    // fragment "a?b".
    if (size_t hash = tail.find('#'); hash != std::string_view::npos) {
        t.fragment = tail.substr(hash + 1);
        tail = tail.substr(0, hash);
    }
    if (size_t q = tail.find('?'); q != std::string_view::npos) {
        t.query = tail.substr(q + 1);
        tail = tail.substr(0, q);
    }
    t.path = tail;
    return t;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    // Only A to Z are changed; bytes outside ASCII are left as they are.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace mvr::url
