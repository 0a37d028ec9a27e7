#pragma once
// The memo of clashing files' digests: the application state keeps it across passes, the
// downloader reads and renews it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "api/interface_records.h"

namespace mvr {

// A clash that still stands: what the banner names, and the digests on both sides, which tell
// this clash from a later one at the same path.
struct StandingClash {
    CollisionItem item;
    std::string local_sha256;
    std::string remote_sha256;  // lower case; empty when the platform gives none
    bool operator==(const StandingClash&) const = default;
};

// Where and how a file stood when it was read: device, inode, type, size and the times of its
// last change of content and of its metadata.
struct FileStamp {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint32_t mode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_s = 0, mtime_ns = 0;
    std::int64_t ctime_s = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The digests of files that clashed when last judged, by local path, with the stamp they had
// then. A clash that stands is judged again every pass, and a file whose stamp is still that
// one has that digest: it is not read again.
struct ClashDigests {
    struct Known {
        FileStamp stamp;
        std::string sha256;
    };
    std::unordered_map<std::string, Known> by_path;
    // When each standing clash was last logged by name, by file id, with the digests it had:
    // a clash is logged when it is new or changed and then once a day while it stands.
    struct Told {
        std::string local_path, local_sha256, remote_sha256;
        std::int64_t at = 0;  // unix seconds
    };
    std::unordered_map<std::string, Told> told;
};
// How often a clash that stands unchanged is logged by name again.
inline constexpr std::int64_t kClashLogPeriodSeconds = 86400;
// More entries than this start the memo afresh: clashes that no pass meets any more (their jobs
// left the window) do not pile up.
inline constexpr std::size_t kClashDigestsLimit = 200000;

}  // namespace mvr
