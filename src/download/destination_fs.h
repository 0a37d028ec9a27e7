#pragma once
// The file-system calls by which SafeFileWriter writes a file below its root folder, one for
// each kind of step it takes, so that a test can make any step fail or end the program there
// (download/test_faulty_fs.h). Each answers as its system call does: a descriptor or 0, or -1
// with errno set; write_all answers 0 or the errno. Folders are descriptors the writer holds,
// names are single components in them.
#include <sys/stat.h>

#include <cstddef>

namespace mvr {

class DestinationFs {
public:
    virtual ~DestinationFs() = default;

    // The root folder by its path (O_RDONLY | O_DIRECTORY).
    virtual int open_root(const char* path) = 0;
    // The folder `rel` (several components) below `dir` in one call that refuses links and
    // anything outside `dir` on the way (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS).
    virtual int open_beneath(int dir, const char* rel) = 0;
    virtual int make_folder(int dir, const char* name) = 0;  // mode 0777 less the umask
    // A folder in `dir` that is no link (O_DIRECTORY | O_NOFOLLOW).
    virtual int open_folder(int dir, const char* name) = 0;
    // A file made new under `name`, never one that lay there, nor through a link (O_CREAT |
    // O_EXCL | O_NOFOLLOW, mode 0666 less the umask); `access` is O_RDWR or O_WRONLY.
    virtual int create_exclusive(int dir, const char* name, int access) = 0;
    // What lies at `name` now, opened for reading without following a link or waiting
    // (O_RDONLY | O_NOFOLLOW | O_NONBLOCK).
    virtual int open_file(int dir, const char* name) = 0;
    virtual int write_all(int fd, const void* data, std::size_t len) = 0;
    virtual int duplicate(int fd) = 0;  // F_DUPFD_CLOEXEC
    virtual int close(int fd) = 0;
    virtual int sync(int fd) = 0;
    virtual int stat(int fd, struct stat* st) = 0;
    // What lies at `name`, or (`follow`) what a link there leads to.
    virtual int stat_at(int dir, const char* name, struct stat* st, bool follow) = 0;
    // Renames within `dir` only while nothing lies at `to` (renameat2 RENAME_NOREPLACE).
    virtual int rename_no_replace(int dir, const char* from, const char* to) = 0;
    virtual int rename(int dir, const char* from, const char* to) = 0;  // over whatever lies at `to`
    virtual int link(int dir, const char* from, const char* to) = 0;
    virtual int unlink(int dir, const char* name) = 0;
    virtual int remove_folder(int dir, const char* name) = 0;

    // The system's own calls.
    static DestinationFs& system();
};

}  // namespace mvr
