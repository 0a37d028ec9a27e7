#include "update/package_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace mvr::update {
namespace fs = std::filesystem;
namespace {

fs::path temp_folder() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : dir;
}

}  // namespace

Result<PackageFile> PackageFile::create() {
    const fs::path dir = temp_folder();
    // O_EXCL: the file can never be given a name later either.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a private named one, unlinked at once; the
        // name is never opened again.
        std::string name = (dir / (std::string(kPackageFilePrefix) + "XXXXXX")).string();
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) return AppError::io(std::string("file temporaneo del pacchetto: ") + std::strerror(errno));
    ::fchmod(fd, 0600);
    return PackageFile(fd);
}

void remove_package_leftovers() {
    const fs::path dir = temp_folder();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(kPackageFilePrefix, 0) != 0) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
        ::unlink(it->path().c_str());
    }
}

}  // namespace mvr::update
