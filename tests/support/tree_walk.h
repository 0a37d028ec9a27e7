#pragma once
// The entries below a folder, walked with folder descriptors the race checker sees opened.
//
// ThreadSanitizer takes a descriptor number as fresh when it sees it made (open, socket) or
// closed. It does not see opendir() make a directory stream, but it does see closedir(): a
// folder of a std::filesystem walk that takes the number of a connection another thread
// used is checked, at its closedir, against that thread's last write on the connection. A
// folder opened here with open() starts fresh.
#include <filesystem>
#include <string>
#include <vector>

namespace mvr::test {

struct TreeEntry {
    std::filesystem::path path;
    bool directory = false;  // a folder itself, not a link to one
    bool regular = false;    // a regular file, or a link to one (as is_regular_file says)
};

// Every entry below `root`, each folder's entries before those of its subfolders; the
// contents of folders named `no_descent` are left out. Entries that go during the walk are
// passed over; an empty list when `root` is not a folder that can be opened.
std::vector<TreeEntry> walk_tree(const std::filesystem::path& root, const std::string& no_descent = "");

}  // namespace mvr::test
