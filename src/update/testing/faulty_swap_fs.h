#pragma once
// A SwapFs for tests, as download/test_faulty_fs.h is for the download writer: every call goes
// to the system's but those it is told to fault. A chosen call fails with a chosen errno and is
// not made; or the program ends before a chosen call: that call and every one after it do
// nothing and fail with EIO, so that the folder holds what a crash there leaves. Descriptors
// are still closed after the end, as the system closes them (and so let go of their locks).
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "update/swap_fs.h"

namespace mvr::update::testing {

enum class SwapCall {
    OpenParent,
    OpenFolder,
    OpenFile,
    ReadAll,
    Stat,
    StatAt,
    ReadLink,
    MakeLink,
    Rename,
    Exchange,
    Unlink,
    RemoveTree,
    Lock,
    ReplaceFile,
    ChangeMode,
    MakeTempFolder,
    RemoveFolder,
    Duplicate,
    MakeFolder,
    CreateFile,
    WriteAll,
    Seek,
    MakeHardLink,
    RealPath,
    RealPathWeakly,
};

inline const char* name_of(SwapCall call) {
    static constexpr const char* kNames[] = {
        "open_parent",      "open_folder",   "open_file",      "read_all",     "stat",
        "stat_at",          "read_link",     "make_link",      "rename",       "exchange",
        "unlink",           "remove_tree",   "lock",           "replace_file", "change_mode",
        "make_temp_folder", "remove_folder", "duplicate",      "make_folder",  "create_file",
        "write_all",        "seek",          "make_hard_link", "real_path",    "real_path_weakly",
    };
    static_assert(std::size(kNames) == static_cast<std::size_t>(SwapCall::RealPathWeakly) + 1);
    return kNames[static_cast<std::size_t>(call)];
}

class FaultySwapFs final : public SwapFs {
public:
    explicit FaultySwapFs(SwapFs& real = SwapFs::system()) : real_(real) {}

    // Every call of `call` fails with `err`, not made (EINVAL for Exchange: a file system
    // without the atomic exchange).
    FaultySwapFs& fail(SwapCall call, int err) {
        kinds_.push_back({call, err});
        return *this;
    }
    // The call `calls` calls from now (0: the next one) fails with `err`, not made.
    void fail_after(std::size_t calls, int err) { one_ = {trace_.size() + calls, err}; }
    // The program ends before the call `calls` calls from now (0: the next one).
    void end_after(std::size_t calls) { end_at_ = trace_.size() + calls; }
    bool ended() const { return ended_; }
    // Every call asked for before the end, in order, those that a fault refused included.
    const std::vector<SwapCall>& trace() const { return trace_; }

    int open_parent(const char* path) override { return admit(SwapCall::OpenParent) ? real_.open_parent(path) : -1; }
    int open_folder(int dir, const char* name) override {
        return admit(SwapCall::OpenFolder) ? real_.open_folder(dir, name) : -1;
    }
    int duplicate(int fd) override { return admit(SwapCall::Duplicate) ? real_.duplicate(fd) : -1; }
    int make_folder(int dir, const char* name, mode_t mode) override {
        return admit(SwapCall::MakeFolder) ? real_.make_folder(dir, name, mode) : -1;
    }
    int create_file(int dir, const char* name) override {
        return admit(SwapCall::CreateFile) ? real_.create_file(dir, name) : -1;
    }
    int write_all(int fd, const void* data, std::size_t size) override {
        return admit(SwapCall::WriteAll) ? real_.write_all(fd, data, size) : errno;
    }
    off_t seek(int fd, off_t offset) override { return admit(SwapCall::Seek) ? real_.seek(fd, offset) : -1; }
    int make_hard_link(int from_dir, const char* from, int to_dir, const char* to) override {
        return admit(SwapCall::MakeHardLink) ? real_.make_hard_link(from_dir, from, to_dir, to) : -1;
    }
    std::filesystem::path real_path(const std::filesystem::path& path, std::error_code& ec) override {
        return admit(SwapCall::RealPath) ? real_.real_path(path, ec) : failed_path(ec);
    }
    std::filesystem::path real_path_weakly(const std::filesystem::path& path, std::error_code& ec) override {
        return admit(SwapCall::RealPathWeakly) ? real_.real_path_weakly(path, ec) : failed_path(ec);
    }
    int open_file(int dir, const char* name) override {
        return admit(SwapCall::OpenFile) ? real_.open_file(dir, name) : -1;
    }
    int read_all(int fd, std::string& out, std::size_t limit) override {
        return admit(SwapCall::ReadAll) ? real_.read_all(fd, out, limit) : errno;
    }
    int stat(int fd, struct stat* st) override { return admit(SwapCall::Stat) ? real_.stat(fd, st) : -1; }
    int stat_at(int dir, const char* name, struct stat* st) override {
        return admit(SwapCall::StatAt) ? real_.stat_at(dir, name, st) : -1;
    }
    ssize_t read_link(int dir, const char* name, char* buf, std::size_t size) override {
        return admit(SwapCall::ReadLink) ? real_.read_link(dir, name, buf, size) : -1;
    }
    int make_link(const char* target, int dir, const char* name) override {
        return admit(SwapCall::MakeLink) ? real_.make_link(target, dir, name) : -1;
    }
    int rename(int dir, const char* from, const char* to) override {
        return admit(SwapCall::Rename) ? real_.rename(dir, from, to) : -1;
    }
    int exchange(int dir, const char* from, const char* to) override {
        return admit(SwapCall::Exchange) ? real_.exchange(dir, from, to) : -1;
    }
    int unlink(int dir, const char* name) override { return admit(SwapCall::Unlink) ? real_.unlink(dir, name) : -1; }
    void remove_tree(const std::filesystem::path& path, std::error_code& ec) override {
        if (admit(SwapCall::RemoveTree))
            real_.remove_tree(path, ec);
        else
            ec = std::error_code(errno, std::generic_category());
    }
    int lock(int fd) override { return admit(SwapCall::Lock) ? real_.lock(fd) : -1; }
    int replace_file(int dir, const std::string& name, std::string_view data, mode_t mode) override {
        return admit(SwapCall::ReplaceFile) ? real_.replace_file(dir, name, data, mode) : errno;
    }
    int change_mode(int fd, mode_t mode) override {
        return admit(SwapCall::ChangeMode) ? real_.change_mode(fd, mode) : -1;
    }
    int make_temp_folder(char* templ) override {
        return admit(SwapCall::MakeTempFolder) ? real_.make_temp_folder(templ) : -1;
    }
    int remove_folder(const char* path) override {
        return admit(SwapCall::RemoveFolder) ? real_.remove_folder(path) : -1;
    }

private:
    static std::filesystem::path failed_path(std::error_code& ec) {
        ec = std::error_code(errno, std::generic_category());
        return {};
    }
    bool admit(SwapCall call) {
        if (end_at_ && trace_.size() == *end_at_) ended_ = true;
        if (ended_) {
            errno = EIO;
            return false;
        }
        const std::size_t at = trace_.size();
        trace_.push_back(call);
        if (one_ && one_->first == at) {
            errno = one_->second;
            return false;
        }
        for (const auto& [kind, err] : kinds_)
            if (kind == call) {
                errno = err;
                return false;
            }
        return true;
    }

    struct Kind {
        SwapCall call;
        int err;
    };

    SwapFs& real_;
    std::vector<Kind> kinds_;
    std::optional<std::pair<std::size_t, int>> one_;
    std::vector<SwapCall> trace_;
    std::optional<std::size_t> end_at_;
    bool ended_ = false;
};

}  // namespace mvr::update::testing
