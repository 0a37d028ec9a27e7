#pragma once
// Relative paths proposed by the backend: their components, the safety rule, the local path
// text under the root folder, and a writer that never leaves the root folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// True when the destination `root`/`rel` lies inside `folder` (both resolved as far as they
// exist, links included).
bool lies_inside(const std::filesystem::path& root, std::string_view rel, const std::filesystem::path& folder);

// Writes one file below an absolute root folder. Every folder between the root and the file is
// opened without following links, and the body goes to a temporary file in the destination
// folder that takes the destination name only by `commit`. A writer that is dropped without a
// commit removes its temporary file and the folders it created.
class SafeFileWriter {
public:
    ~SafeFileWriter();
    SafeFileWriter(SafeFileWriter&&) noexcept;
    SafeFileWriter& operator=(SafeFileWriter&&) = delete;
    SafeFileWriter(const SafeFileWriter&) = delete;

    // `rel` must be safe (is_safe_relative_path) and name a file (at least one plain component).
    static Result<SafeFileWriter> open(const std::filesystem::path& root, std::string_view rel);

    Result<void> write(const void* data, size_t len);
    // Moves the finished file to the destination name. When a file took that name while the
    // body was coming (the name was free when the download began), it is left as it is, the
    // temporary file goes, and the answer is false.
    Result<bool> commit();
    std::uint64_t written() const { return written_; }

private:
    SafeFileWriter() = default;
    void discard();
    int dir_fd_ = -1;
    int file_fd_ = -1;
    std::string temp_name_;
    std::string final_name_;
    // Folders made by this writer (parent fd, name), removed again when nothing is committed.
    std::vector<std::pair<int, std::string>> created_;
    std::vector<int> chain_fds_;
    std::uint64_t written_ = 0;
    bool committed_ = false;
};

}  // namespace mvr
