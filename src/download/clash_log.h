#pragma once
// Which standing clashes are named in the log in this pass: a clash stands for days and is
// judged every pass, and a line for each of thousands of them every pass filled the disk.
#include <string>

#include "download/clash_digests.h"
#include "download/downloader.h"

namespace mvr {

// Whether a standing clash is to be logged by name in this pass: it is new (`found`), or its
// path or a digest changed since it was, or it was last a day ago. Logged ones are written down.
bool tell_clash(const DownloadState& state, const std::string& file_id, const StandingClash& clash, bool found);

// A clash is settled: it is no longer logged as standing.
void forget_told_clash(const DownloadState& state, const std::string& file_id);

}  // namespace mvr
