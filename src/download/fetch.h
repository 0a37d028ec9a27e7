#pragma once
// One download attempt, from the request to the body under its name: the transfer and the
// file it fills meet here only, so that the retries and the settling around it stay plain.
#include <optional>
#include <string>

#include "download/downloader.h"
#include "download/local_path.h"
#include "errors/app_error.h"

namespace mvr {

struct Fetched {
    std::string sha256_hex;
    bool name_taken = false;  // a file took the destination name while the body came
    // The local path under which bytes written into our empty file at the name in its last
    // moment were saved, when the body replaced them (SafeFileWriter::saved_aside).
    std::optional<std::string> saved_aside;
};

// Checked under the db mutex, which a log-out takes once after ending the session.
bool session_still_for(const DownloadState& state, const DownloadRequest& req);

// One download attempt: GET, status, body streamed into a temporary file with its digest,
// size and digest checks, then the rename to the destination name.
Result<Fetched> fetch_once(const DownloadState& state, DestinationRoot& dest, const std::string& local,
                           const DownloadRequest& req);

}  // namespace mvr
