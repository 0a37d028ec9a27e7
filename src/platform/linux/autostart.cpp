// The entry is "<config home>/autostart/<product name>.desktop".
#include "platform/autostart.h"

#include "platform/linux/entry_file.h"
#include "platform/linux/xdg_dirs.h"

#include <system_error>

namespace mvr::platform {
namespace fs = std::filesystem;

namespace {
// Gives nullopt when there is no user config folder. set_autostart treats that as an error, while
// autostart_entry_exists reports that there is no entry.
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
        // remove returns false with no error code when the file is absent. The code supplies
        // no_such_file_or_directory in that case, so disabling a missing entry still fails.
        if (!fs::remove(*path, ec))
            return from_io_error(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
        return ok();
    }
    // Enabling always rewrites the whole file. The program path goes through exec_quote so that
    // spaces and reserved characters survive.
    std::string text = "[Desktop Entry]\nType=Application\nName=" + product_name +
                       "\nExec=" + xdg::exec_quote(program.string()) +
                       "\nTerminal=false\nHidden=false\nX-GNOME-Autostart-enabled=true\n";
    return xdg::write_entry_file(*path, text);
}

bool autostart_entry_exists(const std::string& product_name) {
    auto path = entry_path(product_name);
    std::error_code ec;
    // Any error from the status check counts as absent.
    return path && fs::is_regular_file(*path, ec);
}

}  // namespace mvr::platform
