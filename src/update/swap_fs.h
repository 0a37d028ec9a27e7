#pragma once
// The file-system calls by which an update's install and swap read the record and the mark,
// make the new folder, write the package's entries into it and move the folders and links, one for each kind of step
// they take, so that a test can make any step fail or end the program there (update/testing/faulty_swap_fs.h). Each
// answers as its system call does: a descriptor or 0, or -1 with errno set; read_all, write_all and replace_file
// answer 0 or the errno.
// Folders are descriptors the swap holds, names are single components in them unless said.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace mvr::update {

class SwapFs {
public:
    virtual ~SwapFs() = default;

    // A folder by its path (O_RDONLY | O_DIRECTORY).
    virtual int open_parent(const char* path) = 0;
    // A folder in `dir` that is no link (O_DIRECTORY | O_NOFOLLOW); with AT_FDCWD, by its path.
    virtual int open_folder(int dir, const char* name) = 0;
    virtual int duplicate(int fd) = 0;  // F_DUPFD_CLOEXEC
    virtual int make_folder(int dir, const char* name, mode_t mode) = 0;
    // A new file for writing (0600) that nothing lay at, never through a link (O_CREAT | O_EXCL | O_NOFOLLOW).
    virtual int create_file(int dir, const char* name) = 0;
    virtual int write_all(int fd, const void* data, std::size_t size) = 0;
    virtual off_t seek(int fd, off_t offset) = 0;  // from the file's start
    // A second name `to` in `to_dir` for the file `from` in `from_dir` (linkat, no link followed).
    virtual int make_hard_link(int from_dir, const char* from, int to_dir, const char* to) = 0;
    // The path with every link and "." or ".." resolved, all of which must exist (std::filesystem::canonical);
    // weakly: only as far as it exists, the rest kept as written (weakly_canonical).
    virtual std::filesystem::path real_path(const std::filesystem::path& path, std::error_code& ec) = 0;
    virtual std::filesystem::path real_path_weakly(const std::filesystem::path& path, std::error_code& ec) = 0;
    // What lies at `name`, opened for reading without following a link or waiting.
    virtual int open_file(int dir, const char* name) = 0;
    virtual int read_all(int fd, std::string& out, std::size_t limit) = 0;
    virtual int stat(int fd, struct stat* st) = 0;
    // What lies at `name` (which may have several components), never what a last link leads to.
    virtual int stat_at(int dir, const char* name, struct stat* st) = 0;
    virtual ssize_t read_link(int dir, const char* name, char* buf, std::size_t size) = 0;
    virtual int make_link(const char* target, int dir, const char* name) = 0;
    virtual int rename(int dir, const char* from, const char* to) = 0;  // over whatever lies at `to`
    // The two names trade places in one step (renameat2 RENAME_EXCHANGE); EINVAL or ENOSYS
    // where the file system has no such step.
    virtual int exchange(int dir, const char* from, const char* to) = 0;
    virtual int unlink(int dir, const char* name) = 0;
    // A whole folder by its path, its contents first (std::filesystem::remove_all).
    virtual void remove_tree(const std::filesystem::path& path, std::error_code& ec) = 0;
    virtual int lock(int fd) = 0;  // flock LOCK_EX | LOCK_NB
    virtual int change_mode(int fd, mode_t mode) = 0;
    // A new folder (0700) whose name ends the path `templ` in place of its "XXXXXX" (mkdtemp).
    virtual int make_temp_folder(char* templ) = 0;
    virtual int remove_folder(const char* path) = 0;  // an empty folder by its path
    // A new file of exactly `mode` renamed over `name`, on the disk before it answers.
    virtual int replace_file(int dir, const std::string& name, std::string_view data, mode_t mode) = 0;

    // The system's own calls.
    static SwapFs& system();
};

}  // namespace mvr::update
