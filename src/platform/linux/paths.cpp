#include "platform/paths.h"

#include <cstdlib>

namespace mvr::platform {
std::optional<std::filesystem::path> home_dir() {
    const char* h = std::getenv("HOME");
    if (!h || !*h) return std::nullopt;
    return std::filesystem::path(h);
}
}  // namespace mvr::platform
