#pragma once
// Relative paths proposed by the backend: their components, the safety rule, the local path
// text under the root folder, and a writer that never leaves the root folder.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/database.h"
#include "download/destination_fs.h"
#include "errors/app_error.h"

namespace mvr {

// One component of a relative path, with where it ends in the text.
struct PathComponent {
    enum class Kind { Prefix, Root, CurDir, Parent, Normal };
    Kind kind;
    std::string_view text;
    size_t end;  // offset just past the component in the parsed text
};

// Both the backslash and the slash separate; repeated separators count as one; a single
// full stop is dropped unless it stands first. A leading drive ("C:") or a leading separator
// become Prefix and Root components.
std::vector<PathComponent> split_path_components(std::string_view rel);

// True when the path is relative and holds only plain names (and a first "."): no drive or
// share prefix, no root separator, no "..", no NUL byte. An empty path is safe.
bool is_safe_relative_path(std::string_view rel);

// The root folder joined with `rel` as one text: a separator is added only when the root is
// not empty and does not end with one, and backslashes in `rel` become the platform's separator.
std::string join_local_path(const std::filesystem::path& root, std::string_view rel);

// The text of `rel` without its last component (trailing separators and dots trimmed);
// none when `rel` has no components.
std::optional<std::string_view> parent_text(std::string_view rel);

// The root folder of one pass over the mirror, with what the path check of every file needs
// resolved once: the root and the data folder with their links, and the longest name the
// root's file system holds. One pass uses it from one thread. Its looks at the destinations go
// through `fs`, the system's calls but in tests that make a step fail.
class DestinationRoot {
public:
    DestinationRoot(std::filesystem::path root, const std::filesystem::path& data_dir,
                    DestinationFs& fs = DestinationFs::system());
    ~DestinationRoot();
    DestinationRoot(const DestinationRoot&) = delete;
    DestinationRoot& operator=(const DestinationRoot&) = delete;

    enum class Verdict {
        Fine,
        Unsafe,     // not a safe relative path, inside the data folder, or a name too long to hold
        Link,       // a folder on the way is a link (link() names it)
        NotFolder,  // a name on the way exists and is no folder
    };
    // Decides `rel` before anything is fetched. Folders on the way that exist are looked at
    // without following links, each once per pass.
    Verdict check(std::string_view rel);
    // Called before each page: the store names files by the root's path, and the writer opens
    // the root by it, so a root moved or replaced since its folder was opened is opened again
    // by its path at the next look, with what the pass learned of its folders and files
    // forgotten.
    void renew();
    // The local path of the link of the last Link verdict.
    const std::string& link() const { return link_; }

    const std::filesystem::path& path() const { return root_; }
    DestinationFs& fs() const { return fs_; }

    // What `rel` names below the root, a link at its end followed, in one look through the root
    // folder's descriptor (held for the pass): the pass refused links on the way (check). 0, or
    // -1 with errno.
    int stat_below(std::string_view rel, struct stat* st);
    // The folder of `rel`'s file, opened beneath the root without following a link on the way,
    // and the file's name in it ("." for the root itself): a descriptor the caller closes
    // through fs(), or -1 with errno.
    int open_folder_of(std::string_view rel, std::string& name);
    std::size_t name_max() const { return name_max_; }

    // Digests of existing files this pass has hashed, by local path, with the metadata the file
    // had: a file that many records name is read once while it stays as it was.
    struct HashedFile {
        struct stat st;
        std::string sha256;
    };
    std::unordered_map<std::string, HashedFile>& hashed() { return hashed_; }

private:
    int root_fd();  // opened at the first look and held; -1 with errno while it cannot be

    std::filesystem::path root_;
    DestinationFs& fs_;
    int root_fd_ = -1;
    std::string root_text_;
    // The data folder's components below the resolved root; none when it lies elsewhere.
    std::vector<std::string> data_below_root_;
    bool root_in_data_ = false;  // the root is the data folder or lies inside it
    std::size_t name_max_;
    std::unordered_set<std::string> plain_folders_;  // relative folders found to be real folders
    std::string last_plain_;  // the last parent folder found plain at every level (most files share it)
    std::string link_;
    std::unordered_map<std::string, HashedFile> hashed_;
};

// Where the taking of the destination name is written down while it runs (file systems that
// take neither a no-replace rename nor a hard link): the name is first held by an empty file of
// ours, then the whole body is renamed over it. Should the program end in between, the next
// pass knows by the record that the empty file under the real name is its own.
class CopyRecord {
public:
    virtual ~CopyRecord() = default;
    // Before the name is taken, once (no identity: nothing is written down between the making
    // of the empty file and the rename of the body over it). A failure ends the taking there.
    virtual Result<void> filling(std::optional<FileIdentity> file) = 0;
    // The body holds the name, or the taking failed and its empty file is gone.
    virtual void filled() = 0;
};

// Removes from the folder of `rel` below the pass's root the hidden temporary files that ended
// processes left (as SafeFileWriter::open does for a folder it writes into), without following
// links, through the root's calls.
void remove_leftover_temp_files(const DestinationRoot& dest, std::string_view rel);

// Writes one file below an absolute root folder. Every folder between the root and the file is
// opened without following links, and the body goes to a temporary file in the destination
// folder that takes the destination name only by `commit`. A writer that is dropped without a
// commit removes its temporary file and the folders it created. Its steps on the folders and
// the file go through `fs`, the system's calls but in tests that make a step fail: the making
// of a missing root, the mark of its temporary file and the sweep of other processes' leftovers
// among them.
class SafeFileWriter {
public:
    ~SafeFileWriter();
    SafeFileWriter(SafeFileWriter&&) noexcept;
    SafeFileWriter& operator=(SafeFileWriter&&) = delete;
    SafeFileWriter(const SafeFileWriter&) = delete;

    // `rel` must be safe (is_safe_relative_path) and name a file (at least one plain component).
    static Result<SafeFileWriter> open(const std::filesystem::path& root, std::string_view rel,
                                       DestinationFs& fs = DestinationFs::system());

    Result<void> write(const void* data, size_t len);
    // Moves the finished file to the destination name. When a file took that name while the
    // body was coming (the name was free when the download began), it is left as it is, the
    // temporary file goes, and the answer is false. Where the file system needs an empty
    // file to take the name first, that is written down in `record` while it runs.
    Result<bool> commit(CopyRecord* record = nullptr);
    std::uint64_t written() const { return written_; }
    // After a commit that took the name by an empty file of ours: the name beside it under which
    // the bytes someone wrote into that empty file in its last moment were saved, since the body
    // replaced them.
    const std::optional<std::string>& saved_aside() const { return saved_aside_; }

private:
    SafeFileWriter() = default;
    void discard();
    DestinationFs* fs_ = nullptr;
    int dir_fd_ = -1;
    int file_fd_ = -1;
    std::string temp_name_;
    std::string final_name_;
    // Folders made by this writer (parent fd, name), removed again when nothing is committed.
    std::vector<std::pair<int, std::string>> created_;
    std::vector<int> chain_fds_;
    std::uint64_t written_ = 0;
    bool committed_ = false;
    std::optional<std::string> saved_aside_;
};

}  // namespace mvr
