/*
 * Parses and orders semantic versions. parse_semver peels the text from the right: the build after
 * the first '+', then the pre-release after the first '-' in what remains, then exactly three
 * numeric core parts. The helpers split on dots and check each piece. compare_semver compares the
 * three numbers, then the pre-release pieces in order, and ignores the build.
 */
#include "base/semver.h"

#include <charconv>
#include <vector>

namespace mvr {
namespace {

// An empty string is not digits, so an empty identifier is never treated as numeric.
bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::uint64_t> numeric(std::string_view s) {
    // A single "0" is accepted, but "01" is refused for its leading zero.
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars reports out of range beyond the uint64 maximum, so "99999999999999999999" gives
    // nothing.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The result always has at least one piece, and empty pieces are kept: "" gives {""} and "1..3"
// gives {"1", "", "3"}. This lets callers reject them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// numeric_rule refuses leading zeros in numeric identifiers. The pre-release passes true, so "01"
// is refused there; the build passes false, so "01" is allowed there.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
    for (auto id : split_dots(s)) {
        if (id.empty()) return false;
        for (char c : id)
            if (!is_ident_char(c)) return false;
        if (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
    }
    return true;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    // Only one leading 'v' is removed.
    if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
    SemVer v;
    // The build is cut off first, so a '-' inside it stays build: for "1.0.0+a-b", the build is
    // "a-b" and there is no pre-release.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        std::string_view build = text.substr(plus + 1);
        if (!valid_identifiers(build, false)) return std::nullopt;
        v.build = std::string(build);
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        std::string_view pre = text.substr(dash + 1);
        // "1.2.3-" leaves an empty pre-release, which split_dots turns into {""}, and that is
        // refused.
        if (!valid_identifiers(pre, true)) return std::nullopt;
        v.pre = std::string(pre);
        text = text.substr(0, dash);
    }
    auto core = split_dots(text);
    if (core.size() != 3) return std::nullopt;
    auto a = numeric(core[0]), b = numeric(core[1]), c = numeric(core[2]);
    if (!a || !b || !c) return std::nullopt;
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

std::string SemVer::to_string() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    // Empty parts add no separator; parsing never yields an empty pre-release or build, so a
    // parsed version prints back as it was read.
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A version without pre-release identifiers follows every pre-release of it.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    const auto as = split_dots(a.pre), bs = split_dots(b.pre);
    for (std::size_t i = 0; i < as.size() && i < bs.size(); ++i) {
        std::string_view x = as[i], y = bs[i];
        bool xn = is_digits(x), yn = is_digits(y);
        if (xn && yn) {
            // With no leading zeros, the longer digit string is the larger number: "11" against
            // "2" gives 1 without converting, whatever the length.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (int c = x.compare(y)) return c < 0 ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers come first
        } else if (int c = x.compare(y)) {
            return c < 0 ? -1 : 1;
        }
    }
    // If every shared piece is equal, the version with fewer pieces comes first: "alpha" precedes
    // "alpha.1".
    return cmp(as.size(), bs.size());
}

}  // namespace mvr
