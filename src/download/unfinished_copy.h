#pragma once
// The empty file that a copy cut short by a crash left under the real name: told from a file of
// the user's by the store's record alone, and removed so that the file is fetched again.
#include <string>

#include "download/downloader.h"
#include "download/local_path.h"
#include "errors/app_error.h"

namespace mvr {

// A download of ours that a crash cut short while it took the name `local`: when the store
// names it and the file there is still the empty one it made, that goes, so that the file is
// fetched again instead of being taken for the user's; the hidden body it left in the folder
// goes too. Any other file is left as it is, and the record goes. Only a look or a removal that
// fails keeps the record, the one proof that the empty file is ours, and fails the call: taken
// for the user's, that file would stand as a clash for good.
Result<bool> removed_unfinished_copy(const DownloadState& state, DestinationRoot& dest, const std::string& rel,
                                     const std::string& local);

}  // namespace mvr
