#pragma once
// The digest of a file that lies at a destination, read as seldom as its metadata allow: a
// standing clash is judged again every pass, and reading its file again each time made a pass
// read every clashing byte.
#include <optional>
#include <string>

#include "download/clash_digests.h"
#include "download/downloader.h"
#include "download/local_path.h"
#include "errors/app_error.h"

namespace mvr {

struct ExistingDigest {
    std::string sha256;
    std::optional<FileStamp> stamp;  // the stamp the digest belongs to; none when it may not last
};

// The digest of an existing file: read once per pass while its metadata stays the same, and
// not at all while it is a clash judged before with the same stamp. A file that changed while
// it was hashed, or so recently that a later change could carry the same times (file systems
// keep them in steps of up to 2 s), is not remembered. The file is read through the folder
// opened beneath the root, and its metadata are those of the very file read.
Result<ExistingDigest> existing_file_digest(const DownloadState& state, DestinationRoot& dest, const std::string& rel,
                                            const std::string& local);

// Keeps the digest of a file that clashes for the next passes, or forgets the file.
void remember_clash(const DownloadState& state, const std::string& local, const ExistingDigest& digest, bool clash);

}  // namespace mvr
