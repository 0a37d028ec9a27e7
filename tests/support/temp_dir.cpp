/*
 * Makes a uniquely named folder under the system temporary folder and deletes it, with its
 * contents, when destroyed.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>

namespace mvr::test {
TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}
TempDir::~TempDir() {
    std::error_code ec;
    // Gives the owner full rights on the folder first, so removal can proceed if a test locked it;
    // errors are ignored.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}
}  // namespace mvr::test
