#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-pre][+build]) and their precedence order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mvr::update {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;  // dot-separated pre-release identifiers
    std::string build;             // ignored by the order
};

// Reads a version; a leading "v" is accepted. Nothing when the text is not a semantic version.
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as a precedes, equals or follows b (build metadata ignored).
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace mvr::update
