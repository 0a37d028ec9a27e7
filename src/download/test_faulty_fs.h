#pragma once
// A DestinationFs for tests, after the fault-injecting environments of storage engines: every
// call goes to the system's but those it is told to fault. A chosen call fails with a chosen
// errno and is not made; an action runs just before a chosen call (someone writes at the real
// name between two steps); or the program ends before a chosen call: that call and every one
// after it do nothing and fail with EIO, so that the folder holds what a crash there leaves.
// Descriptors are still closed after the end, as the system closes them.
#include <array>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <vector>

#include "download/destination_fs.h"

namespace mvr::test {

enum class FsCall {
    OpenRoot,
    OpenBeneath,
    MakeFolder,
    OpenFolder,
    CreateExclusive,
    WriteAll,
    Duplicate,
    Close,
    Sync,
    Stat,
    StatAt,
    RenameNoReplace,
    Rename,
    Link,
    Unlink,
    RemoveFolder,
    OpenFile,
    OpenFollowed,
    Read,
    ListNames,
    ReadAttribute,
    WriteAttribute,
    MakeRoot,
    ReadAt,
    Own,  // a step of the test's own, counted with the calls (a record written down)
};

inline const char* name_of(FsCall call) {
    static constexpr const char* kNames[] = {
        "open_root",      "open_beneath",      "make_folder",   "open_folder", "create_exclusive",
        "write_all",      "duplicate",         "close",         "sync",        "stat",
        "stat_at",        "rename_no_replace", "rename",        "link",        "unlink",
        "remove_folder",  "open_file",         "open_followed", "read",        "list_names",
        "read_attribute", "write_attribute",   "make_root",     "read_at",     "own",
    };
    static_assert(std::size(kNames) == static_cast<std::size_t>(FsCall::Own) + 1, "a name for each call");
    return kNames[static_cast<std::size_t>(call)];
}

class FaultyFs final : public DestinationFs {
public:
    explicit FaultyFs(DestinationFs& real = DestinationFs::system()) : real_(real) {}

    // The `nth` call of `call` from now on (1: the next one; 0: every one) fails with `err`,
    // not made.
    FaultyFs& fail(FsCall call, int err, int nth = 0) {
        rules_.push_back({call, at(call, nth), err, nullptr});
        return *this;
    }
    // `action` runs just before the `nth` call of `call` from now on, which then goes ahead.
    FaultyFs& before(FsCall call, std::function<void()> action, int nth = 1) {
        rules_.push_back({call, at(call, nth), 0, std::move(action)});
        return *this;
    }
    // The program ends before the call `calls` calls from now (0: the next one).
    void end_after(std::size_t calls) { end_at_ = trace_.size() + calls; }
    bool ended() const { return ended_; }
    // Every call asked for before the end, in order, those that a fault refused included.
    const std::vector<FsCall>& trace() const { return trace_; }

    // Whether a call goes ahead (errno set when not). Each call below asks; a test asks for a
    // step of its own (FsCall::Own), so that the program may end before that too.
    bool admit(FsCall call) {
        if (end_at_ && trace_.size() == *end_at_) ended_ = true;
        if (ended_) {
            errno = EIO;
            return false;
        }
        trace_.push_back(call);
        const int n = ++counts_[static_cast<std::size_t>(call)];
        for (const Rule& r : rules_) {
            if (r.call != call || (r.at != 0 && r.at != n)) continue;
            if (r.action) r.action();
            if (r.err != 0) {
                errno = r.err;
                return false;
            }
        }
        return true;
    }

    int open_root(const char* path) override { return admit(FsCall::OpenRoot) ? real_.open_root(path) : -1; }
    int open_beneath(int dir, const char* rel) override {
        return admit(FsCall::OpenBeneath) ? real_.open_beneath(dir, rel) : -1;
    }
    int make_folder(int dir, const char* name) override {
        return admit(FsCall::MakeFolder) ? real_.make_folder(dir, name) : -1;
    }
    int open_folder(int dir, const char* name) override {
        return admit(FsCall::OpenFolder) ? real_.open_folder(dir, name) : -1;
    }
    int create_exclusive(int dir, const char* name, int access) override {
        return admit(FsCall::CreateExclusive) ? real_.create_exclusive(dir, name, access) : -1;
    }
    int open_file(int dir, const char* name) override {
        return admit(FsCall::OpenFile) ? real_.open_file(dir, name) : -1;
    }
    int open_followed(int dir, const char* name) override {
        return admit(FsCall::OpenFollowed) ? real_.open_followed(dir, name) : -1;
    }
    long read(int fd, void* data, std::size_t len) override {
        return admit(FsCall::Read) ? real_.read(fd, data, len) : -1;
    }
    long read_at(int fd, void* data, std::size_t len, off_t at) override {
        return admit(FsCall::ReadAt) ? real_.read_at(fd, data, len, at) : -1;
    }
    int write_all(int fd, const void* data, std::size_t len) override {
        return admit(FsCall::WriteAll) ? real_.write_all(fd, data, len) : errno;
    }
    int duplicate(int fd) override { return admit(FsCall::Duplicate) ? real_.duplicate(fd) : -1; }
    // A refused close still frees the descriptor, as a close that fails does.
    int close(int fd) override {
        if (admit(FsCall::Close)) return real_.close(fd);
        const int err = errno;
        real_.close(fd);
        errno = err;
        return -1;
    }
    int sync(int fd) override { return admit(FsCall::Sync) ? real_.sync(fd) : -1; }
    int stat(int fd, struct stat* st) override { return admit(FsCall::Stat) ? real_.stat(fd, st) : -1; }
    int stat_at(int dir, const char* name, struct stat* st, bool follow) override {
        return admit(FsCall::StatAt) ? real_.stat_at(dir, name, st, follow) : -1;
    }
    int rename_no_replace(int dir, const char* from, const char* to) override {
        return admit(FsCall::RenameNoReplace) ? real_.rename_no_replace(dir, from, to) : -1;
    }
    int rename(int dir, const char* from, const char* to) override {
        return admit(FsCall::Rename) ? real_.rename(dir, from, to) : -1;
    }
    int link(int dir, const char* from, const char* to) override {
        return admit(FsCall::Link) ? real_.link(dir, from, to) : -1;
    }
    int unlink(int dir, const char* name) override { return admit(FsCall::Unlink) ? real_.unlink(dir, name) : -1; }
    int remove_folder(int dir, const char* name) override {
        return admit(FsCall::RemoveFolder) ? real_.remove_folder(dir, name) : -1;
    }
    int list_names(int dir, const std::function<void(const char* name)>& each) override {
        return admit(FsCall::ListNames) ? real_.list_names(dir, each) : -1;
    }
    long read_attribute(int fd, const char* attr, void* data, std::size_t len) override {
        return admit(FsCall::ReadAttribute) ? real_.read_attribute(fd, attr, data, len) : -1;
    }
    int write_attribute(int fd, const char* attr, const void* data, std::size_t len) override {
        return admit(FsCall::WriteAttribute) ? real_.write_attribute(fd, attr, data, len) : -1;
    }
    int make_root(const char* path) override { return admit(FsCall::MakeRoot) ? real_.make_root(path) : -1; }

private:
    struct Rule {
        FsCall call;
        int at;  // the count of `call` it applies to; 0 for every one
        int err;
        std::function<void()> action;
    };

    int at(FsCall call, int nth) const { return nth == 0 ? 0 : counts_[static_cast<std::size_t>(call)] + nth; }

    DestinationFs& real_;
    std::vector<Rule> rules_;
    std::array<int, static_cast<std::size_t>(FsCall::Own) + 1> counts_{};
    std::vector<FsCall> trace_;
    std::optional<std::size_t> end_at_;
    bool ended_ = false;
};

}  // namespace mvr::test
