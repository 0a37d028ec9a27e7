#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-pre][+build]) and their precedence order: the
// program's own version and the versions of release descriptions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mvr {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // dot-separated pre-release identifiers, without the "-"
    std::string build;  // without the "+"; ignored by the order
    std::string to_string() const;
    bool operator==(const SemVer&) const = default;
};

// Reads a version; a leading "v" is accepted (release tags carry one). Nothing when the text
// is not a semantic version.
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as a precedes, equals or follows b (build metadata ignored).
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace mvr
