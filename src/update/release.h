#pragma once
// The release description that the update source serves.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.h"
#include "errors/app_error.h"

namespace mvr::update {

struct Release {
    std::string version;  // as the description writes it
    SemVer semver;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // RFC 3339
    std::string url;                      // the package address for this platform
    std::string signature;                // Base64 of a minisign signature file
    std::string platform_key;             // the "platforms" entry used; empty for the top-level pair
};

// The "platforms" keys to try, longest first: "<os>-<arch>-<kind>", then "<os>-<arch>".
std::vector<std::string> platform_keys(std::string_view os, std::string_view arch, std::string_view kind);
// The keys of this build: "linux-x86_64-archive", then "linux-x86_64".
std::vector<std::string> this_platform_keys();

// Whether `text` is an RFC 3339 date-time (date, "T", time, optional fraction, "Z" or offset).
bool is_rfc3339(std::string_view text);

// Reads a description ("version" or "name", "notes", "pub_date", then the "platforms" entry
// of the first key found, or the top-level "url" and "signature"). Failure: Io with why.
Result<Release> parse_release(std::string_view json, std::span<const std::string> keys);

}  // namespace mvr::update
