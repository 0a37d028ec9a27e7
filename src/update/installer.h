#pragma once
// Installing a verified update package on Linux: the package is an archive (any format and
// compression libarchive reads; tar.gz is the published one) holding the contents of the
// program's installed folder. It is unpacked beside that folder, swapped in by rename and the
// new program is started. The Windows installers are in windows_installer.h.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.h"

namespace mvr::update {

struct InstallTarget {
    std::filesystem::path folder;   // the installed folder that the archive replaces
    std::filesystem::path program;  // the executable, relative to `folder`
    std::vector<std::string> args;  // the program's own arguments (after its path)
};

// The running program's target: its executable's folder (that folder's parent when it is
// named "bin") and the arguments it was started with. Refuses shared system folders.
Result<InstallTarget> current_install_target();

struct InstallHooks {
    // Runs right before the new program is started (the shell releases its single-instance
    // guard here), and again with false when starting failed and the old program stays.
    std::function<void(bool starting)> before_start;
    // Whether the process `pid` (the new program) has taken the single-instance guard,
    // that is, whether it runs. Asked until it answers true, the process ends or
    // `start_bound` passes; then the old version is put back. Unset: starting is enough.
    std::function<bool(pid_t pid)> started;
    // The new program takes the guard as its first step, before the window and the page,
    // within a second or two; 30 s leaves room for a cold start from a slow disk on a busy
    // machine and is still a wait the user who asked for the restart sits through.
    std::chrono::milliseconds start_bound{30000};
};

// Writes the package to a private temporary file, unpacks it beside the target folder
// (refusing any entry or link that would reach outside it), swaps it in and starts the new
// program with the same arguments. On success the caller ends the program. On failure (Io)
// the old program is in place, whole.
Result<void> install_archive_package(std::span<const std::uint8_t> package, const InstallTarget& target,
                                     const InstallHooks& hooks = {});

// The same install from a package already in a private file (the downloaded update), read
// through its descriptor `package_fd` from its start: the bytes that were checked.
Result<void> install_archive_package_fd(int package_fd, const InstallTarget& target, const InstallHooks& hooks = {});

// Removes what an install cut short (a kill during the unpack or the swap) left beside the
// target folder: this user's folders named after it with ".update-", ".old-" or ".new-".
void remove_install_leftovers(const InstallTarget& target);

// Unpacks an archive into the empty folder `dest` with the same refusals. Exposed for tests.
Result<void> unpack_archive_file(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace mvr::update
