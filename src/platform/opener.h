#pragma once
// Opening a folder in the file manager and a web page in the browser, through the desktop's
// default handler (never a shell command line). Failures carry the system's message as Io.

#include "errors/app_error.h"

#include <filesystem>
#include <string>

namespace mvr::platform {

Result<void> open_folder_path(const std::filesystem::path& folder);
Result<void> open_url(const std::string& url);

}  // namespace mvr::platform
