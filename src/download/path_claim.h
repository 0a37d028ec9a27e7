#pragma once
// The claim of one destination path while one file is handled: two passes that meet on the same
// path take turns, so that the second finds the first one's file and row instead of a clash.
#include <set>
#include <string>

#include "download/downloader.h"

namespace mvr {

// Holds one destination path for the length of one file's handling.
class PathClaim {
public:
    PathClaim(const DownloadState& state, std::string path);
    ~PathClaim();
    PathClaim(const PathClaim&) = delete;
    PathClaim& operator=(const PathClaim&) = delete;

private:
    const DownloadState& state_;
    std::string path_;
};

}  // namespace mvr
