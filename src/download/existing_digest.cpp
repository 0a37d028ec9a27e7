/*
 * Hashes a file already at a destination while reading it as seldom as possible, and keeps the
 * digests of clashing files for later passes. A per-destination memo keyed by the local path is
 * reused when a fresh stat of the named path matches the whole stored state. Otherwise the locked
 * shared clash table is checked by stamp. Failing both, the file is read and hashed, and the
 * result is memoized only if its stat did not change during the read and its ctime is more than
 * two seconds old.
 */
#include "download/existing_digest.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "digest/digest.h"

namespace mvr {

namespace {

constexpr std::chrono::nanoseconds kTimeStep = std::chrono::seconds(2);

// Any change in device, inode, mode, size, or mtime or ctime to the nanosecond counts as a
// possibly different content.
bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

FileStamp stamp_of(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_dev),        static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint32_t>(st.st_mode),       static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                     static_cast<std::int64_t>(st.st_ctim.tv_sec), static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

}  // namespace

Result<ExistingDigest> existing_file_digest(const DownloadState& state, DestinationRoot& dest, const std::string& rel,
                                            const std::string& local) {
    auto& memo = dest.hashed();
    struct stat named {};
    // When the named path cannot be stat'ed, neither cache is consulted and the file is read
    // afresh.
    if (dest.stat_below(rel, &named) == 0) {
        if (auto it = memo.find(local); it != memo.end() && same_file_state(it->second.st, named))
            return ExistingDigest{it->second.sha256, stamp_of(named)};
        const FileStamp stamp = stamp_of(named);
        auto clashes = state.clash_digests.lock();
        if (auto it = clashes->by_path.find(local); it != clashes->by_path.end() && it->second.stamp == stamp)
            return ExistingDigest{it->second.sha256, stamp};
    }
    // Reached only when neither cache matched, so a stale memo entry does not outlive this pass.
    memo.erase(local);
    DestinationFs& calls = dest.fs();
    std::string name;
    const HeldFd folder(calls, dest.open_folder_of(rel, name));
    if (!folder.valid()) return from_errno(errno);
    const HeldFd file(calls, calls.open_followed(folder.get(), name.c_str()));
    if (!file.valid()) return from_errno(errno);
    struct stat before {};
    if (calls.stat(file.get(), &before) != 0) return from_errno(errno);
    // A FIFO or a device (an endless one behind a link, say) has no content to compare: read, it
    // would hold the pass for good. A folder's read fails on its own.
    if (!S_ISREG(before.st_mode) && !S_ISDIR(before.st_mode)) return AppError::io("non è un file regolare");
    auto digest = sha256_read_hex([&](void* data, std::size_t len) { return calls.read(file.get(), data, len); });
    if (!digest.ok()) return digest.error();
    struct stat after {};
    timespec now{};
    // Example: with ctime at 10.5 s and now at 12.0 s, the difference is 1.5e9 ns, which is not
    // above 2e9, so the digest is returned without a stamp and is not memoized.
    const bool steady = calls.stat(file.get(), &after) == 0 && same_file_state(before, after) &&
                        ::clock_gettime(CLOCK_REALTIME, &now) == 0 &&
                        (now.tv_sec - after.st_ctim.tv_sec) * 1'000'000'000LL + (now.tv_nsec - after.st_ctim.tv_nsec) >
                            kTimeStep.count();
    if (!steady) return ExistingDigest{std::move(digest).value(), std::nullopt};
    memo.insert_or_assign(local, DestinationRoot::HashedFile{after, *digest});
    return ExistingDigest{std::move(digest).value(), stamp_of(after)};
}

void remember_clash(const DownloadState& state, const std::string& local, const ExistingDigest& digest, bool clash) {
    auto clashes = state.clash_digests.lock();
    // A file that no longer clashes, or whose digest has no stamp, is dropped from the table.
    if (!clash || !digest.stamp) {
        clashes->by_path.erase(local);
        return;
    }
    // At the limit, a new path empties the whole table rather than evicting a single entry; an
    // update to a known path never does.
    if (clashes->by_path.size() >= kClashDigestsLimit && !clashes->by_path.contains(local)) clashes->by_path.clear();
    clashes->by_path.insert_or_assign(local, ClashDigests::Known{*digest.stamp, digest.sha256});
}

}  // namespace mvr
