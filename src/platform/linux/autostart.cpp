// The entry is "<config home>/autostart/<product name>.desktop".
#include "platform/autostart.h"

#include "platform/linux/xdg_dirs.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace mvr::platform {
namespace fs = std::filesystem;

namespace {
std::optional<fs::path> entry_path(const std::string& product_name) {
    auto c = xdg::config_home();
    if (!c) return std::nullopt;
    return *c / "autostart" / (product_name + ".desktop");
}
}  // namespace

Result<void> set_autostart(const std::string& product_name, const fs::path& program, bool enable) {
    auto path = entry_path(product_name);
    if (!path) return AppError::io("la cartella delle impostazioni dell'utente è sconosciuta");
    std::error_code ec;
    if (!enable) {
        if (!fs::remove(*path, ec)) return from_io_error(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
        return ok();
    }
    fs::create_directories(path->parent_path(), ec);
    if (ec) return from_io_error(ec);
    std::string text = "[Desktop Entry]\nType=Application\nName=" + product_name +
                       "\nExec=" + xdg::exec_quote(program.string()) +
                       "\nTerminal=false\nHidden=false\nX-GNOME-Autostart-enabled=true\n";
    fs::path tmp = *path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return from_errno(errno ? errno : EIO);
        out << text;
        out.close();
        if (!out) return from_errno(errno ? errno : EIO);
    }
    fs::rename(tmp, *path, ec);
    if (ec) {
        fs::remove(tmp);
        return from_io_error(ec);
    }
    return ok();
}

bool autostart_entry_exists(const std::string& product_name) {
    auto path = entry_path(product_name);
    std::error_code ec;
    return path && fs::is_regular_file(*path, ec);
}

}  // namespace mvr::platform
