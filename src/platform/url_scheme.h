#pragma once
// Registration of the program as the user's handler of a URL scheme: opening
// "<scheme>://..." starts the program with the URL as its one argument.

#include "errors/app_error.h"

#include <filesystem>
#include <string>

namespace mvr::platform {

// Writes (or overwrites) the handler entry for the running program file and makes it the
// default for the scheme. identifier: the application identifier (reverse-domain).
Result<void> register_url_scheme(const std::string& scheme, const std::string& identifier,
                                 const std::string& product_name, const std::filesystem::path& program);

}  // namespace mvr::platform
