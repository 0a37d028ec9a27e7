#pragma once
// Answers the window's requests to the program's own origin from the embedded files.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manifest/embedded_files.h"

namespace mvr::manifest {

// The origin of the program's own content: the custom scheme the shell registers.
inline constexpr std::string_view kOwnScheme = "fetchwell";
inline constexpr std::string_view kOwnHost = "localhost";
inline constexpr std::string_view kOwnOrigin = "fetchwell://localhost";

struct ServedResponse {
    int status;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // besides the content type
    std::string body;
};

// `path_query_fragment` is the request address after the origin ("/index.html?x#y").
// A path that names no file gets the entry document; the response carries no
// content-security policy.
ServedResponse serve_request(const EmbeddedFiles& files, std::string_view path_query_fragment);

// Percent-decodes `s`; malformed escapes stay as they are and each maximal ill-formed
// subpart of what is not UTF-8 becomes one U+FFFD.
std::string percent_decode_lossy(std::string_view s);

// The content type of a file from its key, or for a PNG from its first bytes.
std::string content_type_for(std::string_view key, std::string_view body);

}  // namespace mvr::manifest
