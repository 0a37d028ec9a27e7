/*
 * Lists every entry below a folder, opening each folder with open() and fdopendir() rather than
 * opendir(), and gathering a folder's entries before descending into its subfolders.
 */
#include "support/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mvr::test {
namespace fs = std::filesystem;

namespace {

void walk_into(const fs::path& dir, const std::string& no_descent, std::vector<TreeEntry>& out) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    // On success the stream owns fd and closedir releases it, but on failure fd must be closed
    // here.
    if (!d) {
        ::close(fd);
        return;
    }
    std::vector<fs::path> subfolders;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        TreeEntry entry{dir / name};
        struct stat st {};
        if (e->d_type == DT_DIR) {
            entry.directory = true;
        } else if (e->d_type == DT_REG) {
            entry.regular = true;
        } else if (::lstat(entry.path.c_str(), &st) == 0) {
            entry.directory = S_ISDIR(st.st_mode);
            entry.regular = S_ISREG(st.st_mode) ||
                            (S_ISLNK(st.st_mode) && ::stat(entry.path.c_str(), &st) == 0 && S_ISREG(st.st_mode));
        } else {
            continue;  // gone meanwhile
        }
        if (entry.directory && name != no_descent) subfolders.push_back(entry.path);
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    // Descent waits until this stream is closed, so at most one folder descriptor is open at a
    // time.
    for (const auto& s : subfolders) walk_into(s, no_descent, out);
}

}  // namespace

std::vector<TreeEntry> walk_tree(const fs::path& root, const std::string& no_descent) {
    std::vector<TreeEntry> out;
    walk_into(root, no_descent, out);
    return out;
}

}  // namespace mvr::test
