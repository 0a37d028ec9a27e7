#include "download/local_path.h"

#include "base/log.h"
#include "base/posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <vector>

namespace mvr {
namespace fs = std::filesystem;

namespace {
bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_drive(std::string_view s) {
    return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}
}  // namespace

std::vector<PathComponent> split_path_components(std::string_view rel) {
    using K = PathComponent::Kind;
    std::vector<PathComponent> out;
    size_t i = 0;
    if (is_drive(rel)) {
        out.push_back({K::Prefix, rel.substr(0, 2), 2});
        i = 2;
    } else if (rel.size() >= 2 && is_sep(rel[0]) && is_sep(rel[1])) {
        // A share (\\server\share) or a device path: all of it is a prefix.
        size_t j = 2;
        while (j < rel.size() && !is_sep(rel[j])) ++j;
        out.push_back({K::Prefix, rel.substr(0, j), j});
        i = j;
    }
    if (i < rel.size() && is_sep(rel[i])) {
        out.push_back({K::Root, rel.substr(i, 1), i + 1});
        while (i < rel.size() && is_sep(rel[i])) ++i;
    }
    while (i < rel.size()) {
        size_t j = i;
        while (j < rel.size() && !is_sep(rel[j])) ++j;
        std::string_view part = rel.substr(i, j - i);
        if (part == ".") {
            if (out.empty()) out.push_back({K::CurDir, part, j});
        } else if (part == "..") {
            out.push_back({K::Parent, part, j});
        } else if (!part.empty()) {
            out.push_back({K::Normal, part, j});
        }
        i = j;
        while (i < rel.size() && is_sep(rel[i])) ++i;
    }
    return out;
}

bool is_safe_relative_path(std::string_view rel) {
    if (rel.find('\0') != std::string_view::npos) return false;
    for (const auto& c : split_path_components(rel)) {
        using K = PathComponent::Kind;
        if (c.kind == K::Prefix || c.kind == K::Root || c.kind == K::Parent) return false;
    }
    return true;
}

std::string join_local_path(const fs::path& root, std::string_view rel) {
    std::string out = root.string();
    if (!out.empty() && out.back() != '/') out += '/';
    const size_t start = out.size();
    out.append(rel);
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '\\', '/');
    return out;
}

std::optional<std::string_view> parent_text(std::string_view rel) {
    auto comps = split_path_components(rel);
    if (comps.empty()) return std::nullopt;
    if (comps.size() == 1) return std::string_view();
    return rel.substr(0, comps[comps.size() - 2].end);
}

namespace {

// The longest file name of the file system that holds `p` (or its nearest existing folder).
std::size_t longest_name(const fs::path& p) {
    for (fs::path q = p; !q.empty(); q = q.parent_path()) {
        errno = 0;
        const long n = ::pathconf(q.c_str(), _PC_NAME_MAX);
        if (n > 0) return static_cast<std::size_t>(n);
        if ((errno != ENOENT && errno != ENOTDIR) || q == q.parent_path()) break;
    }
    return NAME_MAX;
}

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
}

// The components of `inner` below `outer`; none when it does not lie there.
std::optional<std::vector<std::string>> below(const fs::path& outer, const fs::path& inner) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
        if (i == inner.end() || *i != *o) return std::nullopt;
    }
    std::vector<std::string> out;
    for (; i != inner.end(); ++i)
        if (!i->empty()) out.push_back(i->string());
    return out;
}

}  // namespace

DestinationRoot::DestinationRoot(fs::path root, const fs::path& data_dir, DestinationFs& calls)
    : root_(std::move(root)), fs_(calls), root_text_(join_local_path(root_, "")), name_max_(longest_name(root_)) {
    const fs::path real_root = resolved(root_), real_data = resolved(data_dir);
    if (auto d = below(real_root, real_data)) {
        data_below_root_ = std::move(*d);
        root_in_data_ = data_below_root_.empty();
    } else {
        root_in_data_ = below(real_data, real_root).has_value();
    }
}

DestinationRoot::~DestinationRoot() {
    if (root_fd_ >= 0) fs_.close(root_fd_);
}

int DestinationRoot::root_fd() {
    // A root that is missing now may be made by the pass's first download.
    if (root_fd_ < 0) root_fd_ = fs_.open_root(root_.c_str());
    return root_fd_;
}

void DestinationRoot::renew() {
    if (root_fd_ < 0) return;
    struct stat held {
    }, named{};
    if (fs_.stat(root_fd_, &held) == 0 && fs_.stat_at(AT_FDCWD, root_.c_str(), &named, true) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        return;
    fs_.close(root_fd_);
    root_fd_ = -1;
    last_plain_.clear();
    hashed_.clear();
}

int DestinationRoot::stat_below(std::string_view rel, struct stat* st) {
    const int root = root_fd();
    if (root < 0) return -1;
    std::string below(rel);
    std::replace(below.begin(), below.end(), '\\', '/');
    return fs_.stat_at(root, below.empty() ? "." : below.c_str(), st, true);
}

int DestinationRoot::open_folder_of(std::string_view rel, std::string& name) {
    std::string folder;
    name = ".";
    for (const auto& c : split_path_components(rel)) {
        if (c.kind == PathComponent::Kind::CurDir) continue;
        if (c.kind != PathComponent::Kind::Normal) {
            errno = EINVAL;
            return -1;
        }
        if (name != ".") {
            if (!folder.empty()) folder += '/';
            folder += name;
        }
        name = c.text;
    }
    const int root = root_fd();
    if (root < 0) return -1;
    return fs_.open_beneath(root, folder.empty() ? "." : folder.c_str());
}

DestinationRoot::Verdict DestinationRoot::check(std::string_view rel) {
    if (root_in_data_ || rel.find('\0') != std::string_view::npos) return Verdict::Unsafe;
    // The components once, for the safe-path test and the names alike.
    const auto components = split_path_components(rel);
    std::vector<std::string_view> names;
    names.reserve(components.size());
    for (const auto& c : components) {
        using K = PathComponent::Kind;
        if (c.kind == K::Prefix || c.kind == K::Root || c.kind == K::Parent) return Verdict::Unsafe;
        if (c.kind != K::Normal) continue;
        if (c.text.size() > name_max_) return Verdict::Unsafe;
        names.push_back(c.text);
    }
    // A path the system calls cannot take whole could be written but never found again.
    if (root_text_.size() + rel.size() >= PATH_MAX) return Verdict::Unsafe;
    // No folder below the root is a link (checked next), so the names alone tell the data folder.
    if (!data_below_root_.empty() && names.size() >= data_below_root_.size() &&
        std::equal(data_below_root_.begin(), data_below_root_.end(), names.begin()))
        return Verdict::Unsafe;
    std::string folder;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        if (i > 0) folder += '/';
        folder.append(names[i]);
    }
    // Folders found plain stay so for the pass, so the last parent found plain needs no look.
    if (folder == last_plain_ && !folder.empty()) return Verdict::Fine;
    folder.clear();
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        if (i > 0) folder += '/';
        folder.append(names[i]);
        if (plain_folders_.contains(folder)) {
            if (i + 2 == names.size()) last_plain_ = folder;
            continue;
        }
        struct stat st {};
        const int root = root_fd();
        // Missing from here: the writer makes them.
        if (root < 0 || fs_.stat_at(root, folder.c_str(), &st, false) != 0) break;
        if (S_ISLNK(st.st_mode)) {
            link_ = root_text_ + folder;
            return Verdict::Link;
        }
        if (!S_ISDIR(st.st_mode)) return Verdict::NotFolder;
        plain_folders_.insert(folder);
        if (i + 2 == names.size()) last_plain_ = folder;
    }
    return Verdict::Fine;
}

// ---- SafeFileWriter ----

SafeFileWriter::~SafeFileWriter() { discard(); }

SafeFileWriter::SafeFileWriter(SafeFileWriter&& o) noexcept
    : fs_(o.fs_),
      dir_fd_(o.dir_fd_),
      file_fd_(o.file_fd_),
      temp_name_(std::move(o.temp_name_)),
      final_name_(std::move(o.final_name_)),
      created_(std::move(o.created_)),
      chain_fds_(std::move(o.chain_fds_)),
      written_(o.written_),
      committed_(o.committed_),
      saved_aside_(std::move(o.saved_aside_)) {
    o.dir_fd_ = -1;
    o.file_fd_ = -1;
    o.created_.clear();
    o.chain_fds_.clear();
    o.committed_ = true;
}

void SafeFileWriter::discard() {
    if (file_fd_ >= 0) fs_->close(file_fd_);
    file_fd_ = -1;
    if (!committed_) {
        if (dir_fd_ >= 0 && !temp_name_.empty()) fs_->unlink(dir_fd_, temp_name_.c_str());
        // Folders made for this file go again, deepest first; a folder someone else filled stays.
        for (auto it = created_.rbegin(); it != created_.rend(); ++it)
            fs_->remove_folder(it->first, it->second.c_str());
    }
    created_.clear();
    for (int fd : chain_fds_) fs_->close(fd);
    chain_fds_.clear();
    dir_fd_ = -1;
}

namespace {

// Temporary files carry a mark of the process that made them. Only one agent runs per user,
// so a temporary file with another mark was left by a process that ended mid-download.
const std::string& own_temp_prefix() {
    static const std::string prefix = [] {
        std::random_device rd;
        std::uint64_t mark = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        char buf[32];
        std::snprintf(buf, sizeof buf, ".mvr-%016llx-", static_cast<unsigned long long>(mark));
        return std::string(buf);
    }();
    return prefix;
}

bool is_hex16(std::string_view s) {
    return s.size() == 16 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ".mvr-<16 hex>-<16 hex>.part", the name open() gives a temporary file: the process's mark,
// then the file's own.
bool is_temp_name(std::string_view n) {
    return n.size() == 43 && n.substr(0, 5) == ".mvr-" && is_hex16(n.substr(5, 16)) && n[21] == '-' &&
           is_hex16(n.substr(22, 16)) && n.substr(38) == ".part";
}

// A name alone proves nothing (the user may name a file so), so a temporary file carries a mark
// in an extended attribute: the process's mark and the file's inode, which a copy of it
// (new inode) does not match.
constexpr const char* kTempMarkAttr = "user.mevrano-fetchwell.part";

std::string temp_mark(std::string_view process_mark, ino_t ino) {
    return std::string(process_mark) + ':' + std::to_string(static_cast<unsigned long long>(ino));
}

// Where the file system keeps no such attribute (or has no room for it), the file goes
// unmarked: should the program end before it is gone, it stays as a file nobody can prove ours.
void mark_temp_file(DestinationFs& calls, int fd, std::string_view name) {
    struct stat st {};
    if (calls.stat(fd, &st) != 0) return;
    const std::string mark = temp_mark(name.substr(5, 16), st.st_ino);
    (void)calls.write_attribute(fd, kTempMarkAttr, mark.data(), mark.size());
}

// Whether `name` in `dir_fd` is a temporary file of ours that its process left: a regular file
// under a name of the exact shape, carrying the mark of that name's process and its own inode,
// and still the file under the name after the mark was read. A look that fails proves nothing.
bool is_marked_leftover(DestinationFs& calls, int dir_fd, const char* name) {
    const HeldFd fd(calls, calls.open_file(dir_fd, name));
    struct stat st {
    }, named{};
    if (!fd.valid() || calls.stat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char buf[64];
    const long n = calls.read_attribute(fd.get(), kTempMarkAttr, buf, sizeof buf);
    if (n <= 0 ||
        std::string_view(buf, static_cast<size_t>(n)) != temp_mark(std::string_view(name).substr(5, 16), st.st_ino))
        return false;
    // Still the file under the name: one put there since the mark was read is another inode.
    return calls.stat_at(dir_fd, name, &named, false) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino;
}

// Removes the temporary files of ended processes from one folder, once per folder and process:
// later leftovers can only be this process's own. A file that only looks like one stays, and
// is named in the log once; so does one whose look or removal fails. The kernel has no removal
// of a name on condition of its inode: a file renamed over the leftover between the last look
// and the removal goes in its place, unseen.
void remove_stale_temp_files(DestinationFs& calls, int dir_fd) {
    struct stat dir_st {};
    if (calls.stat(dir_fd, &dir_st) != 0) return;
    {
        static std::mutex m;
        static std::set<std::pair<dev_t, ino_t>> cleaned;
        std::lock_guard<std::mutex> lock(m);
        if (!cleaned.emplace(dir_st.st_dev, dir_st.st_ino).second) return;
    }
    const std::string& own = own_temp_prefix();
    std::vector<std::string> kept;
    (void)calls.list_names(dir_fd, [&](const char* entry) {
        const std::string_view name = entry;
        if (!name.starts_with(".mvr-") || !name.ends_with(".part") || name.substr(0, own.size()) == own) return;
        if (is_temp_name(name) && is_marked_leftover(calls, dir_fd, entry) && calls.unlink(dir_fd, entry) == 0) return;
        kept.emplace_back(name);
    });
    for (const auto& name : kept)
        logs::get(logs::kSession)
            ->info("file {} tenuto: non è un file temporaneo lasciato dal programma", log_escape(name));
}

}  // namespace

void remove_leftover_temp_files(const DestinationRoot& dest, std::string_view rel) {
    const fs::path& root = dest.path();
    if (root.empty() || !root.is_absolute() || !is_safe_relative_path(rel)) return;
    std::vector<std::string_view> names;
    for (const auto& c : split_path_components(rel))
        if (c.kind == PathComponent::Kind::Normal) names.push_back(c.text);
    if (names.empty()) return;
    std::string folder = ".";
    for (size_t i = 0; i + 1 < names.size(); ++i) (folder += '/').append(names[i]);
    DestinationFs& calls = dest.fs();
    const HeldFd root_fd(calls, calls.open_root(root.c_str()));
    if (!root_fd.valid()) return;
    const HeldFd dir(calls, calls.open_beneath(root_fd.get(), folder.c_str()));
    if (dir.valid()) remove_stale_temp_files(calls, dir.get());
}

namespace {

// Saves the bytes of `from` (a file the rename of the body replaced) under a new name beside
// `name`, "<stem> (copia locale[ n])<ext>", never over a file. 0 and the name, or the errno.
int save_aside(DestinationFs& calls, int dir_fd, const std::string& name, int from, std::string& saved) {
    std::string stem = name, ext;
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0 && name.size() - dot <= 16) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    // Room for the words and the number within the longest name of any file system.
    std::size_t cut = std::min<std::size_t>(stem.size(), 200);
    while (cut > 0 && cut < stem.size() && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
    for (int n = 1; n <= 1000; ++n) {
        const std::string candidate = stem + " (copia locale" + (n > 1 ? " " + std::to_string(n) : "") + ")" + ext;
        const int fd = calls.create_exclusive(dir_fd, candidate.c_str(), O_WRONLY);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return errno;
        int err = 0;
        std::vector<char> buf(std::size_t{1} << 20);
        for (off_t at = 0; err == 0;) {
            const long got = calls.read_at(from, buf.data(), buf.size(), at);
            if (got < 0) err = errno;
            if (got <= 0) break;
            err = calls.write_all(fd, buf.data(), static_cast<std::size_t>(got));
            at += got;
        }
        if (err == 0 && calls.sync(fd) != 0) err = errno;
        if (calls.close(fd) != 0 && err == 0) err = errno;
        saved = candidate;
        return err;
    }
    return EEXIST;
}

// Takes `name` in `dir_fd` for the whole body in `temp` (same folder), on file systems that
// refuse the no-replace rename and hard links alike (VirtualBox shared folders, many FUSE
// mounts). The body is synced and the taking written down in `record`; then an empty file made
// with O_EXCL takes the name (a file there already, perhaps the user's, makes it EEXIST), and
// the body is renamed over that empty file. The name never holds a partial file of ours, and a
// crash leaves under it nothing, an empty file made at the time `record` names, or the whole
// body. Without an atomic no-replace the rename replaces whatever the name holds at that
// moment, so nothing but the last check lies between the making of the empty file and the
// rename: a descriptor opened on the name must show our empty file, still under its one name.
// After the rename that descriptor shows what was replaced; bytes someone wrote into our empty
// file between the check and the rename are saved beside the name (`saved_aside`). What the
// kernel leaves open is a file renamed over the name between the check and the rename: that
// one is replaced unseen. 0, or -1 with errno; a record that could not be written gives EIO and
// its error in `record_error`.
int take_name_by_rename(DestinationFs& calls, int body_fd, int dir_fd, const std::string& temp, const std::string& name,
                        CopyRecord* record, std::optional<AppError>& record_error,
                        std::optional<std::string>& saved_aside) {
    const auto done = [&](int err) {
        if (record) record->filled();
        errno = err;
        return err == 0 ? 0 : -1;
    };
    if (calls.sync(body_fd) != 0) return done(errno);
    if (record) {
        auto r = record->filling(std::nullopt);
        if (!r.ok()) {
            record_error = std::move(r).error();
            return done(EIO);
        }
    }
    const posix::OwnedFd held(calls.create_exclusive(dir_fd, name.c_str(), O_WRONLY));
    if (!held.valid()) return done(errno);
    struct stat st {};
    const bool identified = calls.stat(held.get(), &st) == 0;
    int err = identified ? 0 : errno;
    // The last check, on what the name holds right now.
    posix::OwnedFd at_name;
    if (err == 0) {
        at_name = posix::OwnedFd(calls.open_file(dir_fd, name.c_str()));
        struct stat now {};
        if (!at_name.valid() || calls.stat(at_name.get(), &now) != 0 || !S_ISREG(now.st_mode) ||
            now.st_dev != st.st_dev || now.st_ino != st.st_ino || now.st_size != 0 || now.st_nlink != 1)
            err = EEXIST;  // not our empty file any more: whatever the name holds is not ours to replace
    }
    if (err == 0 && calls.rename(dir_fd, temp.c_str(), name.c_str()) != 0) err = errno;
    if (err == 0) {
        struct stat replaced {};
        if (calls.stat(at_name.get(), &replaced) == 0 && replaced.st_size > 0) {
            std::string saved;
            err = save_aside(calls, dir_fd, name, at_name.get(), saved);
            if (!saved.empty()) saved_aside = saved;
        }
        calls.sync(dir_fd);
        return done(err);
    }
    if (err != EEXIST) {
        // The empty file goes again, if the name still holds it and it is still empty. One whose
        // identity could not be read is known by what it is, an empty file with one name, as a
        // later pass knows one that its record names by time alone: left, it would stand as a
        // clash with an empty file.
        struct stat at {};
        if (calls.stat_at(dir_fd, name.c_str(), &at, false) == 0 && S_ISREG(at.st_mode) && at.st_size == 0 &&
            (identified ? at.st_dev == st.st_dev && at.st_ino == st.st_ino : at.st_nlink == 1))
            calls.unlink(dir_fd, name.c_str());
    }
    return done(err);
}

// A link whose target is missing holds nobody's content, so a download may replace it.
bool leads_nowhere(DestinationFs& calls, int dir_fd, const std::string& name) {
    struct stat st {};
    if (calls.stat_at(dir_fd, name.c_str(), &st, false) != 0 || !S_ISLNK(st.st_mode)) return false;
    const bool dangling = calls.stat_at(dir_fd, name.c_str(), &st, true) != 0 && errno == ENOENT;
    errno = EEXIST;
    return dangling;
}

}  // namespace

Result<SafeFileWriter> SafeFileWriter::open(const fs::path& root, std::string_view rel, DestinationFs& calls) {
    if (root.empty() || !root.is_absolute()) return AppError::io("cartella radice non valida");
    SafeFileWriter w;
    w.fs_ = &calls;
    int fd = calls.open_root(root.c_str());
    if (fd < 0 && errno == ENOENT) {
        // Its absence would hide why it could not be made (a read-only disk, no permission).
        if (calls.make_root(root.c_str()) != 0) return from_errno(errno);
        fd = calls.open_root(root.c_str());
    }
    if (fd < 0) return from_errno(errno);
    w.chain_fds_.push_back(fd);

    std::vector<std::string> names;
    for (const auto& c : split_path_components(rel)) {
        if (c.kind == PathComponent::Kind::Normal)
            names.emplace_back(c.text);
        else if (c.kind != PathComponent::Kind::CurDir)
            return AppError::io("percorso non sicuro");
    }
    if (names.empty()) return from_errno(EISDIR);
    // A folder that is there already (the next file of a job) opens in one call that refuses
    // links and anything outside the root on the way; otherwise the chain is walked and made.
    size_t walked = 0;
    if (names.size() > 1) {
        std::string folder;
        for (size_t i = 0; i + 1 < names.size(); ++i) {
            if (i > 0) folder += '/';
            folder += names[i];
        }
        const int next = calls.open_beneath(fd, folder.c_str());
        if (next >= 0) {
            w.chain_fds_.push_back(next);
            fd = next;
            walked = names.size() - 1;
        }
    }
    for (size_t i = walked; i + 1 < names.size(); ++i) {
        const std::string& n = names[i];
        if (calls.make_folder(fd, n.c_str()) == 0) {
            w.created_.emplace_back(fd, n);
        } else if (errno != EEXIST) {
            return from_errno(errno);
        }
        int next = calls.open_folder(fd, n.c_str());
        if (next < 0) return from_errno(errno);
        w.chain_fds_.push_back(next);
        fd = next;
    }
    w.dir_fd_ = fd;
    w.final_name_ = names.back();
    remove_stale_temp_files(calls, fd);

    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int tries = 0; tries < 16; ++tries) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%016llx.part", own_temp_prefix().c_str(),
                      static_cast<unsigned long long>(rng()));
        int f = calls.create_exclusive(fd, buf, O_RDWR);
        if (f >= 0) {
            mark_temp_file(calls, f, buf);
            w.file_fd_ = f;
            w.temp_name_ = buf;
            return w;
        }
        if (errno != EEXIST) return from_errno(errno);
    }
    return from_errno(EEXIST);
}

Result<void> SafeFileWriter::write(const void* data, size_t len) {
    if (int err = fs_->write_all(file_fd_, data, len); err != 0) return from_errno(err);
    written_ += len;
    return ok();
}

Result<bool> SafeFileWriter::commit(CopyRecord* record) {
    // A second descriptor of the body stays for a copy; closing the first still shows the
    // body's write errors (NFS reports them there) before it takes the name.
    const posix::OwnedFd body(fs_->duplicate(file_fd_));
    if (fs_->close(file_fd_) != 0) {
        file_fd_ = -1;
        return from_errno(errno);
    }
    file_fd_ = -1;
    // Never over a file that appeared meanwhile: that may be the user's.
    int r = fs_->rename_no_replace(dir_fd_, temp_name_.c_str(), final_name_.c_str());
    if (r != 0 && errno == EINVAL) {
        // A file system without the flag (NFS, for one): a hard link fails on a taken name
        // just the same, and the temporary name goes after it. Where links are refused too,
        // an empty file of ours takes the name and the body is renamed over it.
        r = fs_->link(dir_fd_, temp_name_.c_str(), final_name_.c_str());
        if (r == 0) {
            fs_->unlink(dir_fd_, temp_name_.c_str());
        } else if (body.valid() && (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS)) {
            std::optional<AppError> record_error;
            r = take_name_by_rename(*fs_, body.get(), dir_fd_, temp_name_, final_name_, record, record_error,
                                    saved_aside_);
            if (record_error) return std::move(*record_error);
        }
    }
    if (r != 0 && errno == EEXIST && leads_nowhere(*fs_, dir_fd_, final_name_))
        r = fs_->rename(dir_fd_, temp_name_.c_str(), final_name_.c_str());
    if (r != 0) {
        if (errno != EEXIST) return from_errno(errno);
        discard();
        return false;
    }
    committed_ = true;
    discard();
    return true;
}

}  // namespace mvr
