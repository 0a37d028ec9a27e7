#include "platform/program.h"

#include <system_error>

namespace mvr::platform {

std::optional<std::filesystem::path> program_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

}  // namespace mvr::platform
