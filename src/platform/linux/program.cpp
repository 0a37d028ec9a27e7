#include "platform/program.h"

#include <cstdlib>
#include <system_error>

namespace mvr::platform {
namespace {
// Set once at start, before any thread, and only read afterwards.
std::optional<std::filesystem::path>& installed_path() {
    static std::optional<std::filesystem::path> path;
    return path;
}
}  // namespace

void adopt_installed_program_path() {
    if (const char* v = std::getenv(kInstalledProgramEnv); v && *v == '/') installed_path() = std::filesystem::path(v);
    ::unsetenv(kInstalledProgramEnv);
}

std::optional<std::filesystem::path> program_path() {
    if (installed_path()) return installed_path();
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

}  // namespace mvr::platform
