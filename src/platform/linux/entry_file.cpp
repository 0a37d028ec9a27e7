/*
 * Makes the entry's parent folders and then replaces the file in one step, returning the first
 * failure as an error.
 */
#include "platform/linux/entry_file.h"

#include <system_error>

#include "base/posix_io.h"

namespace mvr::platform::xdg {
namespace fs = std::filesystem;

Result<void> write_entry_file(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // If the folders cannot be made, the function stops here and the file is never touched.
    if (ec) return from_io_error(ec);
    if (int err = posix::replace_file(path, text, posix::FileMode::less_umask(0666)); err != 0) return from_errno(err);
    return ok();
}

}  // namespace mvr::platform::xdg
