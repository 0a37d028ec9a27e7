#include "download/unfinished_copy.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "base/log.h"
#include "db/database.h"

namespace mvr {

namespace {

// How far the times of a file made under a recorded name may lie from the record's: the file
// is made right after the record, but time stamps are coarse (two seconds on some file
// systems), and a shared folder's host or a network server stamps the file by its own clock.
// An empty file the user made well before or after the record is never taken for ours.
constexpr std::int64_t kCopyTimeToleranceSeconds = 120;

// Whether `t` lies within the tolerance of `since_ns`, for any time stamp and any stored value.
bool near_copy_time(const timespec& t, std::int64_t since_ns) {
    constexpr std::int64_t kNs = 1'000'000'000;
    const std::int64_t since_s = since_ns / kNs, since_rest = since_ns % kNs;
    // The seconds first, so that the difference below stays small whatever the stamp.
    if (t.tv_sec < since_s - kCopyTimeToleranceSeconds - 1 || t.tv_sec > since_s + kCopyTimeToleranceSeconds + 1)
        return false;
    const std::int64_t diff = (static_cast<std::int64_t>(t.tv_sec) - since_s) * kNs + (t.tv_nsec - since_rest);
    return diff >= -kCopyTimeToleranceSeconds * kNs && diff <= kCopyTimeToleranceSeconds * kNs;
}

// Whether the file `st` under a recorded name is the empty file by which a download of ours
// took the name (SafeFileWriter::commit) and that a crash left before the body took its place.
// Only an empty file can be: the body never stands under the name before it is whole, so any
// bytes there are someone else's, even in the very file ours made (the user may have copied
// over it) or in a new one that got its freed inode. With the identity written down, the empty
// file must be that one; without it the crash came between the record and its identity, and
// the empty file must have no other name and date from the record's time.
bool made_by_copy(const struct stat& st, const UnfinishedCopy& copy) {
    if (!S_ISREG(st.st_mode) || st.st_size != 0 || st.st_nlink != 1) return false;
    if (copy.file)
        return static_cast<std::uint64_t>(st.st_dev) == copy.file->dev &&
               static_cast<std::uint64_t>(st.st_ino) == copy.file->ino;
    return copy.since_unix_ns && near_copy_time(st.st_mtim, *copy.since_unix_ns) &&
           near_copy_time(st.st_ctim, *copy.since_unix_ns);
}

}  // namespace

Result<bool> removed_unfinished_copy(const DownloadState& state, DestinationRoot& dest, const std::string& rel,
                                     const std::string& local) {
    {
        auto db = state.db.lock();
        auto found = lookup_unfinished_copy(*db, local);
        if (!found.ok() || !found->has_value()) return false;
    }
    remove_leftover_temp_files(dest, rel);
    auto db = state.db.lock();
    auto found = lookup_unfinished_copy(*db, local);
    if (!found.ok() || !found->has_value()) return false;
    DestinationFs& calls = dest.fs();
    std::string name;
    const HeldFd folder(calls, dest.open_folder_of(rel, name));
    struct stat st {};
    const bool seen = folder.valid() && calls.stat_at(folder.get(), name.c_str(), &st, false) == 0;
    if (!seen && errno != ENOENT) return from_errno(errno);
    const bool ours = seen && made_by_copy(st, **found);
    if (ours && calls.unlink(folder.get(), name.c_str()) != 0) return from_errno(errno);
    (void)forget_unfinished_copy(*db, local);
    if (ours)
        logs::get(logs::kSession)->warn("copia interrotta in {} rimossa, il file viene riscaricato", log_escape(local));
    return ours;
}

}  // namespace mvr
