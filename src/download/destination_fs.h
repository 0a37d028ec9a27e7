#pragma once
// The file-system calls by which SafeFileWriter writes a file below its root folder, marks its
// temporary file and sweeps the leftovers of ended processes, and the download looks at, reads
// and removes what lies at a destination, one for each kind of step, so that a test can make
// any step fail or end the program there (download/test_faulty_fs.h). Each answers as its system call does: a
// descriptor or 0, or -1 with errno set; write_all answers 0 or the errno. Folders are descriptors the writer holds,
// names are single components in them.
#include <sys/stat.h>

#include <cstddef>
#include <functional>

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
    // What `name` holds or a link there leads to (the user's own link to their file), opened to
    // be read through in order without waiting (O_RDONLY | O_NONBLOCK): a FIFO there does not
    // hold the caller until a writer comes.
    virtual int open_followed(int dir, const char* name) = 0;
    // Bytes read from where the offset stands: their count, 0 at the end, or -1 with errno.
    virtual long read(int fd, void* data, std::size_t len) = 0;
    // The same from `at`, the offset left where it stands (pread).
    virtual long read_at(int fd, void* data, std::size_t len, off_t at) = 0;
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
    // Each name in the folder `dir` but "." and "..", in the order of the listing, read through a
    // descriptor of its own (openat "." | O_DIRECTORY, fdopendir, readdir) that stays open while
    // `each` runs: 0, or -1 with errno when the folder could not be read to its end (the names
    // before the fault were given).
    virtual int list_names(int dir, const std::function<void(const char* name)>& each) = 0;
    // The extended attribute `attr` of an open file (fgetxattr): the count of its bytes, or -1
    // with errno (ENODATA where the file has none, ENOTSUP where the file system keeps none).
    virtual long read_attribute(int fd, const char* attr, void* data, std::size_t len) = 0;
    // Sets it, made or replaced (fsetxattr).
    virtual int write_attribute(int fd, const char* attr, const void* data, std::size_t len) = 0;
    // The root folder at `path` made, with every missing folder on its way (mode 0777 less the
    // umask); one that is there already is no error.
    virtual int make_root(const char* path) = 0;

    // The system's own calls.
    static DestinationFs& system();
};

// A descriptor from the calls, closed through them when it goes.
class HeldFd {
public:
    HeldFd(DestinationFs& calls, int fd) : calls_(calls), fd_(fd) {}
    ~HeldFd() {
        if (fd_ >= 0) calls_.close(fd_);
    }
    HeldFd(const HeldFd&) = delete;
    HeldFd& operator=(const HeldFd&) = delete;
    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }

private:
    DestinationFs& calls_;
    int fd_;
};

}  // namespace mvr
