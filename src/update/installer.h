#pragma once
// Installing a verified update package on Linux: the package is an archive (any format and
// compression libarchive reads; tar.gz is the published one) holding the contents of the
// program's installed folder. It is unpacked beside that folder, the new program is started
// from there on trial and the installed folder's link switched to it by rename after its
// probation (update/swap.h). The
// Windows installers are in windows_installer.h.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/app_error.h"
#include "update/swap_fs.h"

namespace mvr::update {

struct InstallTarget {
    std::filesystem::path folder;   // the installed folder that the archive replaces
    std::filesystem::path program;  // the executable, relative to `folder`
    std::vector<std::string> args;  // the program's own arguments (after its path)
};

// The target of the program at `exe` (absolute): its folder, that folder's parent when it is
// named "bin". Refuses shared system folders and the home folder. Whether the folder is the
// program's own is told by its mark, at the install.
Result<InstallTarget> install_target_of(const std::filesystem::path& exe, std::vector<std::string> args);

// The running program's target (its installed path, platform::program_path) and the
// arguments it was started with.
Result<InstallTarget> current_install_target();

// Whether the open folder `folder_fd` holds the mark of the program's own folder (a regular
// file of this name whose first line is the mark's), read through the descriptor.
bool has_install_mark(int folder_fd, SwapFs& io = SwapFs::system());
// The same, or none when the mark could not be read (a read error is no proof either way).
std::optional<bool> read_install_mark(int folder_fd, SwapFs& io = SwapFs::system());

// Why an install failed, as far as the user can act on it.
enum class InstallFailure {
    Other,
    NoSpace,       // the disk (or the user's quota) is full
    NotOwnFolder,  // refused: the folder is not one this program replaces
    NotVerified,   // the package's contents were refused (an entry, the program or the mark)
    NotStarted,    // the new version did not start or was not kept
};

// Whether the program file `exe` is an installed copy: its folder (install_target_of) carries
// the mark, as `cmake --install` and an update lay it out. A program in its build tree has none.
bool is_installed_program(const std::filesystem::path& exe);

struct InstallHooks {
    // Runs right before the new program is started (the shell releases its single-instance
    // guard here), and again with false when starting failed and the old program stays.
    std::function<void(bool starting)> before_start;
    // Runs when the install is refused before anything was written because the folder is not
    // one this program replaces: not its own (no mark), or not this user's to change. The
    // new version is then to be installed the way this one was.
    std::function<void()> refused;
    // Runs once when the install fails, with why.
    std::function<void(InstallFailure)> failed;
    // The watcher program, started with kWatchArgument (update/swap.h). Empty: this program.
    std::filesystem::path watcher;
    // The new program takes the guard as its first step, before the window and the page,
    // within a second or two; 30 s leaves room for a cold start from a slow disk on a busy
    // machine and is still a wait the user who asked for the restart sits through.
    std::chrono::milliseconds start_bound{30000};
    // How long the new version runs on trial, beside the old one, before it is swapped in
    // (see docs/update.md for the choice).
    std::chrono::milliseconds probation{60000};
    // The calls of the install's steps on the file system; none: the system's (a test's own
    // fails a chosen one, update/testing/faulty_swap_fs.h).
    SwapFs* fs = nullptr;
};

// Installs the package in a private file (the downloaded update), read through its
// descriptor `package_fd` from its start, the bytes that were checked: unpacks it beside the
// target folder (refusing any entry or link that would reach outside it) and starts the new
// program from there, with the same arguments, under a watcher (update/swap.h) that swaps it
// in after its probation. Answers once the new program holds the guard; the caller then ends
// the program. On failure (Io) the old program is in place, whole, and nothing of the new one
// is left.
Result<void> install_archive_package_fd(int package_fd, const InstallTarget& target, const InstallHooks& hooks = {});

// Removes what an install cut short (a kill during the unpack) left beside the target
// folder: this user's folders named after it with ".v-", ".update-", ".old-" or ".new-" and
// links with ".link-", except the version folder that the installed link names and those
// that a swap record names.
void remove_install_leftovers(const InstallTarget& target);

}  // namespace mvr::update
