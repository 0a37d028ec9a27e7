#include "platform/linux/entry_file.h"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace mvr::platform::xdg {
namespace fs = std::filesystem;

Result<void> write_entry_file(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return from_io_error(ec);
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return from_errno(errno ? errno : EIO);
        out << text;
        out.close();
        if (!out) return from_errno(errno ? errno : EIO);
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp);
        return from_io_error(ec);
    }
    return ok();
}

}  // namespace mvr::platform::xdg
