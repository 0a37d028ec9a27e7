#pragma once
// A downloaded update package on disk: an unnamed file (O_TMPFILE, mode 0600) in the
// temporary folder, gone when this object or the process ends, however it ends. Having no
// name, it cannot be swapped for another file by anyone: what is checked is what is
// installed, through the same descriptor. A package is never held in memory.
#include <cstdint>
#include <filesystem>

#include "base/posix_io.h"
#include "errors/app_error.h"

namespace mvr::update {

// Names of the package files of earlier versions (and of a start cut short on a file
// system without unnamed files), in the temporary folder.
inline constexpr const char* kPackageFilePrefix = "mvr-fetchwell-package-";

class PackageFile {
public:
    // A new, empty file. Failure: Io with the system's text.
    static Result<PackageFile> create();

    int fd() const { return fd_.get(); }  // open for reading and writing

private:
    explicit PackageFile(int fd) : fd_(fd) {}
    posix::OwnedFd fd_;
};

// Removes the package files that earlier runs left in the temporary folder: regular files
// of this user whose names begin with kPackageFilePrefix. Others' files are left alone.
void remove_package_leftovers();

}  // namespace mvr::update
