#pragma once
// The swap of an update under way. The installed folder's name is a link to a version folder
// beside it, ".<folder>.v-<suffix>"; the new version is unpacked into a version folder of its
// own and runs on trial from there while the link still names the old one. A watcher process,
// in a session of its own, stands by it and, once it has run its probation, switches the link
// with one rename (atomic on every file system), so the name always leads to a whole version.
// An installation of an earlier release holds the folder itself under the name; its first
// swap moves that folder to a version name and puts the link in its place. A small record
// beside the installed folder, ".<folder>.update-swap", says what lies where and since when;
// it is written atomically before anything is started or moved, and a start of the program
// that finds it with no watcher at work completes or undoes what it names.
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
#include "update/installer.h"
#include "update/swap_fs.h"

namespace mvr::update {

// The program's own argument that makes it the watcher: `<program> --update-watch <record>`,
// with the control socket to the agent that installs as descriptor 3 and the new version's
// folder, locked, as descriptor 4.
inline constexpr const char* kWatchArgument = "--update-watch";

enum class SwapPhase {
    Trial,    // the new version runs (or starts) from `staging`; the installed folder is the old one
    Proven,   // it ran its probation and answered that it works: it goes in place of the old one
    Swapped,  // it is in place; the old one is kept beside it until the new one's next start works
    Failed,   // it did not start, ended or did not answer within its probation: the old one stays (`reason`)
    // The new one's next start has worked through its probation: what is left of the old copy
    // goes, then the record. Written before anything of the old copy is removed.
    Confirmed,
};

struct FolderId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const FolderId&) const = default;
};

struct SwapRecord {
    SwapPhase phase = SwapPhase::Trial;
    std::string folder;   // the installed folder's name in its parent
    std::string staging;  // the new version's folder beside it
    std::string program;  // the executable, relative to either folder
    std::vector<std::string> args;
    // The two folders, told apart by what they are, whatever name they have at a given step.
    FolderId old_folder;
    FolderId new_folder;
    std::int64_t since = 0;  // when the trial began, seconds since 1970 (the log's, never a measure)
    // When the trial began on the boot-time clock, which does not jump with the wall clock,
    // and the boot it counts from: a probation is measured only within that boot.
    std::int64_t since_boot_ms = 0;
    std::string boot_id;
    std::int64_t start_bound_ms = 30000;
    std::int64_t probation_ms = 60000;
    std::string reason;  // Failed: why the new version was not kept
    int starts = 0;      // Swapped: starts of the new version since the swap that have not yet worked
    // The old version's version folder, which the link names before the swap (or to which an
    // earlier release's folder moves). Empty in a record of an earlier release, whose swap
    // moves the folders themselves (`staging` is then ".<folder>.update-*").
    std::string previous;
};

// ".<folder>.update-swap"
std::string swap_record_name(const std::string& folder);
// ".<folder>.v-": the start of the names of the version folders beside the installed one.
std::string version_folder_head(const std::string& folder);
// The version folder that the installed name `folder` in the open parent leads to: the target
// of this user's link there when it is a version folder's plain name; none for anything else
// (the folder itself, another account's link, a link that leads elsewhere).
std::optional<std::string> installed_link_target(int parent_fd, const std::string& folder,
                                                 SwapFs& io = SwapFs::system());
std::string encode_swap_record(const SwapRecord& record);
std::optional<SwapRecord> decode_swap_record(std::string_view text);
// Written atomically (a new file renamed over the name), on the disk before it answers.
Result<void> write_swap_record(int parent_fd, const SwapRecord& record, SwapFs& io = SwapFs::system());
// The record beside `folder` in the open parent folder; none when absent, unreadable, not
// this user's, or longer than a record can be.
std::optional<SwapRecord> read_swap_record(int parent_fd, const std::string& folder, SwapFs& io = SwapFs::system());

// What a start found of an earlier update, and what it did.
struct SwapSettled {
    enum class Kind {
        Nothing,     // no swap under way
        Busy,        // a watcher is at work: left to it
        RolledBack,  // the new version was removed; the installed folder holds the old one
        Completed,   // the proven new version is in place; `restart`: this process is the old one
        Proving,     // this start of the new version after the swap must show that it works
                     // (confirm_swap), or the next start puts the old one back
    } kind = Kind::Nothing;
    std::string reason;
    bool restart = false;           // start `program` in place of this process, and end
    std::filesystem::path program;  // the installed program
};

// Settles the record beside the target's folder when no watcher holds it: a trial or a
// failed version is undone, a proven one swapped in. The copies that the record names are
// removed only here and by the watcher.
SwapSettled settle_swap(const InstallTarget& target, SwapFs& io = SwapFs::system());

// The names that a record beside `target`'s folder still names (so that the clean-up of
// leftovers keeps them).
std::vector<std::string> names_in_swap_record(const InstallTarget& target, SwapFs& io = SwapFs::system());

// The new version's start after the swap has worked through its probation, or ended normally
// after it worked: the record says so first, then the old copy kept for it goes, and the record.
void confirm_swap(const InstallTarget& target, SwapFs& io = SwapFs::system());

// The start after the swap works from now (its page has come): the old copy goes
// (`confirm_swap`) once it has gone on working for the record's probation, on a thread of its
// own, so that a crash soon after the page is still undone at the next start; or at
// `end_proving_start` (an ordinary end of the program) before that, whichever comes first.
void begin_proving_start(const InstallTarget& target);
void end_proving_start();

// The boot-time clock (CLOCK_BOOTTIME, in ms) and this boot's id, as a record holds them.
std::int64_t boot_clock_ms();
std::string boot_id();

// Called by a new version that works while it is on trial (run from `running_folder`): when
// the watcher is gone (its lock is free) and the probation is over, it puts itself in place as
// the watcher would have, or finishes the swap of a watcher ended during it. True once nothing
// is left to do (no trial of this folder, or done).
bool finish_trial_alone(const InstallTarget& target, const std::filesystem::path& running_folder,
                        SwapFs& io = SwapFs::system());

struct WatchHooks {
    // The process id of the agent that holds the single-instance guard, if one does.
    std::function<std::optional<long>()> guard_holder;
    // The answer of the agent `pid`, when it holds the guard, to whether it works (its main
    // loop's answer); none when it does not hold the guard or its main loop does not answer.
    std::function<std::optional<bool>(long pid)> ask_working;
};

// The watcher's whole run (its process's exit code): starts the new version from its folder,
// waits until it holds the guard (telling the installing agent "started", or "failed <reason>"
// and undoing), then through its probation, at whose end the new version must answer that it
// works, and swaps it in; or ends it, rolls back and starts the old version again when the
// installing agent is gone.
int run_update_watch(const std::filesystem::path& record_path, int control_fd, int staging_fd, const WatchHooks& hooks,
                     SwapFs& io = SwapFs::system());

}  // namespace mvr::update
