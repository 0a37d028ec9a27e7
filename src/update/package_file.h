#pragma once
// A downloaded update package on disk: a private temporary file (mode 0600, in the
// temporary folder), removed when this object ends. A package is never held in memory.
#include <cstdint>
#include <filesystem>

#include "errors/app_error.h"

namespace mvr::update {

class PackageFile {
public:
    // A new, empty file. Failure: Io with the system's text.
    static Result<PackageFile> create();
    PackageFile(PackageFile&& other) noexcept;
    PackageFile& operator=(PackageFile&& other) noexcept;
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;
    ~PackageFile();

    int fd() const { return fd_; }  // open for reading and writing
    const std::filesystem::path& path() const { return path_; }

private:
    PackageFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    void release();
    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace mvr::update
