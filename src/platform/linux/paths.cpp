#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>
#include <cerrno>

#include <cstdlib>
#include <vector>

namespace mvr::platform {

std::optional<std::filesystem::path> home_dir() {
    const char* h = std::getenv("HOME");
    if (h && *h) return std::filesystem::path(h);
    // A start without HOME (a service manager, a bare environment) still finds the user's
    // folder: the one of the user's entry in the password database.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = 0;
    while ((rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (rc != 0 || !found || !pw.pw_dir || !*pw.pw_dir) return std::nullopt;
    return std::filesystem::path(pw.pw_dir);
}

}  // namespace mvr::platform
