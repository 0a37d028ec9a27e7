#include "update/installer.h"
#include "base/concat.h"
#include "base/posix_io.h"
#include "build_settings.h"
#include "platform/program.h"
#include "platform/program_start.h"
#include "update/install_support.h"
#include "update/swap.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace mvr::update {
namespace fs = std::filesystem;
namespace {

using install_support::archive_text;
using install_support::ArchiveReader;
using install_support::fail;
// The errno of the call that failed this thread's install, if a call failed it: a full disk
// is told to the user as such.
thread_local int t_failed_errno = 0;
AppError fail_errno(const std::string& what, int err) {
    t_failed_errno = err;
    return fail(what + ": " + os_error_text(err));
}

using Fd = posix::OwnedFd;

using Components = std::vector<std::string>;

// An archive path as components; refused when absolute or when it climbs with "..".
std::optional<Components> split_entry_path(std::string_view p) {
    if (p.empty() || p.front() == '/') return std::nullopt;
    Components out;
    std::size_t start = 0;
    while (start <= p.size()) {
        auto slash = p.find('/', start);
        std::string_view c = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (c == "..") return std::nullopt;
        if (!c.empty() && c != ".") out.emplace_back(c);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

std::string joined(const Components& c, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += (i ? "/" : "") + c[i];
    return s;
}

// Opens the folder made of the first `n` components below `root`, never following a link;
// missing folders are created when `create` is set.
Result<Fd> open_folder_at(SwapFs& io, int root, const Components& c, std::size_t n, bool create) {
    Fd cur(io.duplicate(root));
    if (cur.get() < 0) return fail_errno("dup", errno);
    for (std::size_t i = 0; i < n; ++i) {
        int fd = io.open_folder(cur.get(), c[i].c_str());
        if (fd < 0 && errno == ENOENT && create) {
            if (io.make_folder(cur.get(), c[i].c_str(), 0755) != 0 && errno != EEXIST)
                return fail_errno("cartella " + joined(c, i + 1), errno);
            fd = io.open_folder(cur.get(), c[i].c_str());
        }
        if (fd < 0) return fail_errno("percorso " + joined(c, i + 1) + " non utilizzabile", errno);
        cur = Fd(fd);
    }
    return cur;
}

// Whether a link at `where` (its components) with the relative `target` stays below the root,
// read lexically.
bool link_stays_inside(const Components& where, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    Components stack(where.begin(), where.end() - 1);
    std::size_t start = 0;
    while (start <= target.size()) {
        auto slash = target.find('/', start);
        std::string_view c =
            target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (c == "..") {
            if (stack.empty()) return false;
            stack.pop_back();
        } else if (!c.empty() && c != ".") {
            stack.emplace_back(c);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

bool is_inside(const fs::path& p, const fs::path& root) {
    auto r = root.begin(), q = p.begin();
    for (; r != root.end(); ++r, ++q)
        if (q == p.end() || *q != *r) return false;
    return true;
}

Result<void> write_file_data(SwapFs& io, archive* a, int fd, const std::string& name) {
    const void* buf;
    size_t size;
    la_int64_t offset;
    la_int64_t written = 0;
    while (true) {
        int r = archive_read_data_block(a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) return ok();
        if (r != ARCHIVE_OK) return fail(name + ": " + archive_text(a));
        if (offset != written && io.seek(fd, offset) < 0) return fail_errno(name, errno);
        if (int err = io.write_all(fd, buf, size); err != 0) return fail_errno(name, err);
        written = offset + static_cast<la_int64_t>(size);
    }
}

// Reads one line from the watcher, within `bound`: empty when it ended or the bound passed.
std::string read_verdict(int fd, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string line;
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        int n = posix::retry_on_eintr([&] { return ::poll(&p, 1, static_cast<int>(left.count())); });
        if (n <= 0) continue;
        char buf[512];
        ssize_t got = posix::retry_on_eintr([&] { return ::read(fd, buf, sizeof buf); });
        if (got <= 0) return {};
        line.append(buf, static_cast<std::size_t>(got));
        if (line.size() > 64 * 1024) return {};
    }
    return line.substr(0, line.find('\n'));
}

// The links of the archive, made after every other entry so that none was written through one.
struct Link {
    Components where;
    std::string target;
};

// A hard link to an entry already written, both below the root.
Result<void> write_hard_link(SwapFs& io, int root, const Components& comps, const char* hard,
                             const std::string& shown) {
    auto from = split_entry_path(hard);
    if (!from || from->empty()) return fail("collegamento fuori dalla cartella rifiutato: " + shown);
    auto from_dir = MVR_TRY(open_folder_at(io, root, *from, from->size() - 1, false));
    auto to_dir = MVR_TRY(open_folder_at(io, root, comps, comps.size() - 1, true));
    if (io.make_hard_link(from_dir.get(), from->back().c_str(), to_dir.get(), comps.back().c_str()) != 0)
        return fail_errno("collegamento " + shown, errno);
    return ok();
}

// A file made new (never one that lay there, nor through a link), its data, then its mode.
Result<void> write_regular_file(SwapFs& io, archive* a, int root, const Components& comps, mode_t mode,
                                const std::string& shown) {
    auto dir = MVR_TRY(open_folder_at(io, root, comps, comps.size() - 1, true));
    Fd f(io.create_file(dir.get(), comps.back().c_str()));
    if (f.get() < 0) return fail_errno("file " + shown, errno);
    MVR_TRY(write_file_data(io, a, f.get(), shown));
    if (io.change_mode(f.get(), mode) != 0) return fail_errno("file " + shown, errno);
    return ok();
}

// One entry of the archive below the root; a link is only noted in `links`.
Result<void> write_entry(SwapFs& io, archive* a, archive_entry* e, int root, const Components& comps,
                         const std::string& shown, std::vector<Link>& links) {
    const mode_t mode = archive_entry_perm(e) & 0777;
    if (const char* hard = archive_entry_hardlink(e)) return write_hard_link(io, root, comps, hard, shown);
    switch (archive_entry_filetype(e)) {
        case AE_IFDIR: {
            auto dir = MVR_TRY(open_folder_at(io, root, comps, comps.size(), true));
            io.change_mode(dir.get(), mode | S_IRWXU);
            return ok();
        }
        case AE_IFREG: return write_regular_file(io, a, root, comps, mode, shown);
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(e);
            if (!target || !link_stays_inside(comps, target))
                return fail("collegamento fuori dalla cartella rifiutato: " + shown);
            links.push_back({comps, target});
            return ok();
        }
        default: return fail("tipo di voce non supportato: " + shown);
    }
}

// Every entry but the links; an archive with none fails.
Result<void> write_entries(SwapFs& io, archive* a, int root, std::vector<Link>& links) {
    bool any = false;
    while (true) {
        archive_entry* e = nullptr;
        int h = archive_read_next_header(a, &e);
        if (h == ARCHIVE_EOF) break;
        if (h != ARCHIVE_OK && h != ARCHIVE_WARN) return fail(archive_text(a));
        const char* raw = archive_entry_pathname(e);
        std::string shown = raw ? raw : "";
        auto comps = raw ? split_entry_path(raw) : std::nullopt;
        if (!comps) return fail("voce fuori dalla cartella rifiutata: " + shown);
        if (comps->empty()) continue;  // the archive's own top folder
        any = true;
        MVR_TRY(write_entry(io, a, e, root, *comps, shown, links));
    }
    if (!any) return fail("archivio vuoto");
    return ok();
}

Result<void> make_links(SwapFs& io, int root, const std::vector<Link>& links) {
    for (const auto& l : links) {
        auto dir = MVR_TRY(open_folder_at(io, root, l.where, l.where.size() - 1, true));
        if (io.make_link(l.target.c_str(), dir.get(), l.where.back().c_str()) != 0)
            return fail_errno("collegamento " + joined(l.where, l.where.size()), errno);
    }
    return ok();
}

// A link may pass through another one; check where each really leads.
Result<void> check_links_lead_inside(SwapFs& io, const fs::path& dest, const std::vector<Link>& links) {
    std::error_code ec;
    fs::path real_root = io.real_path(dest, ec);
    if (ec) return fail_errno("cartella di destinazione", ec.value());
    for (const auto& l : links) {
        fs::path p = dest;
        for (const auto& c : l.where) p /= c;
        fs::path real = io.real_path_weakly(p, ec);
        // A look that the system failed (an I/O error, no memory) is the disk's fault, not the package's.
        if (ec) return fail_errno("collegamento " + joined(l.where, l.where.size()), ec.value());
        if (!is_inside(real, real_root))
            return fail("collegamento fuori dalla cartella rifiutato: " + joined(l.where, l.where.size()));
    }
    return ok();
}

// Every entry goes through `io`; the package itself is read by libarchive.
Result<void> unpack_archive_fd(SwapFs& io, int archive_fd, const fs::path& dest) {
    Fd root(io.open_folder(AT_FDCWD, dest.c_str()));
    if (root.get() < 0) return fail_errno("cartella di destinazione", errno);
    if (io.seek(archive_fd, 0) != 0) return fail_errno("pacchetto", errno);
    ArchiveReader r;
    archive_read_support_filter_all(r.a);
    archive_read_support_format_all(r.a);
    if (archive_read_open_fd(r.a, archive_fd, 64 * 1024) != ARCHIVE_OK) return fail(archive_text(r.a));
    std::vector<Link> links;
    MVR_TRY(write_entries(io, r.a, root.get(), links));
    MVR_TRY(make_links(io, root.get(), links));
    return check_links_lead_inside(io, dest, links);
}

// A folder owned by this user (or the superuser) that no other account can write: not by its
// group, unless that is the user's own private group (named as the user, with no members).
bool closed_to_others(int dir_fd, SwapFs& io) {
    struct stat st {};
    if (io.stat(dir_fd, &st) != 0 || (st.st_uid != ::getuid() && st.st_uid != 0) || (st.st_mode & S_IWOTH))
        return false;
    if (!(st.st_mode & S_IWGRP)) return true;
    if (st.st_gid != ::getgid()) return false;
    std::vector<char> ubuf(16384), gbuf(65536);
    passwd user{};
    group grp{};
    passwd* u = nullptr;
    group* g = nullptr;
    if (::getpwuid_r(::getuid(), &user, ubuf.data(), ubuf.size(), &u) != 0 || !u ||
        ::getgrgid_r(st.st_gid, &grp, gbuf.data(), gbuf.size(), &g) != 0 || !g)
        return false;
    return std::strcmp(u->pw_name, g->gr_name) == 0 && (!g->gr_mem || !g->gr_mem[0]);
}

}  // namespace

void remove_install_leftovers(const InstallTarget& target) {
    const fs::path parent = target.folder.parent_path();
    const std::string folder = target.folder.filename().string();
    const std::string base = concat(".", folder);
    // A copy that a swap under way names is the watcher's, or the next start's, to settle.
    const auto named = names_in_swap_record(target);
    // The version folder that the installed link names is the program itself.
    Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.valid()) return;
    const auto current = installed_link_target(parent_fd.get(), folder);
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        bool copy = false;
        for (const char* kind : {".update-", ".old-", ".new-", platform::kVersionFolderTag})
            copy = copy || name.rfind(base + kind, 0) == 0;
        const bool link = name.rfind(base + ".link-", 0) == 0;
        if (std::find(named.begin(), named.end(), name) != named.end() || name == current) continue;
        struct stat st {};
        if ((!copy && !link) || ::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        if (copy && S_ISDIR(st.st_mode)) {
            std::error_code rec;
            fs::remove_all(it->path(), rec);
        } else if (link && S_ISLNK(st.st_mode)) {
            ::unlinkat(parent_fd.get(), name.c_str(), 0);
        }
    }
}

bool has_install_mark(int folder_fd, SwapFs& io) { return read_install_mark(folder_fd, io).value_or(false); }

std::optional<bool> read_install_mark(int folder_fd, SwapFs& io) {
    Fd mark(io.open_file(folder_fd, build::kInstallMarkName));
    if (mark.get() < 0) return errno == ENOENT || errno == ELOOP ? std::optional<bool>(false) : std::nullopt;
    struct stat st {};
    if (io.stat(mark.get(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return false;
    std::string text;
    const std::string line = build::kInstallMarkLine;
    if (io.read_all(mark.get(), text, line.size() + 2) != 0) return std::nullopt;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text == line || text.rfind(line + "\n", 0) == 0;
}

bool is_installed_program(const fs::path& exe) {
    auto target = install_target_of(exe, {});
    if (!target) return false;
    Fd fd(::open(target->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.get() >= 0 && has_install_mark(fd.get());
}

Result<InstallTarget> install_target_of(const fs::path& exe, std::vector<std::string> args) {
    if (!exe.is_absolute()) return fail("percorso del programma non valido: " + exe.string());
    InstallTarget t;
    fs::path dir = exe.parent_path();
    if (dir.filename() == "bin") {
        t.folder = dir.parent_path();
        t.program = fs::path("bin") / exe.filename();
    } else {
        t.folder = dir;
        t.program = exe.filename();
    }
    // Replacing a folder that other programs share would take them away with it.
    static const char* shared[] = {"/",     "/usr",     "/usr/local", "/opt",           "/bin",
                                   "/sbin", "/usr/bin", "/usr/sbin",  "/usr/local/bin", "/usr/local/sbin",
                                   "/tmp"};
    for (const char* s : shared)
        if (t.folder == s) return fail("il programma non è in una cartella propria: " + t.folder.string());
    if (const char* home = std::getenv("HOME"); home && *home && fs::path(home) == t.folder)
        return fail("il programma non è in una cartella propria: " + t.folder.string());
    t.args = std::move(args);
    return t;
}

Result<InstallTarget> current_install_target() {
    auto exe = platform::program_path();
    if (!exe) return fail("percorso del programma sconosciuto");
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    std::vector<std::string> args;
    std::size_t start = 0;
    bool first = true;
    while (start < all.size()) {
        auto nul = all.find('\0', start);
        std::string arg = all.substr(start, nul == std::string::npos ? std::string::npos : nul - start);
        if (!first) args.push_back(arg);
        first = false;
        if (nul == std::string::npos) break;
        start = nul + 1;
    }
    return install_target_of(*exe, std::move(args));
}

namespace {

// The new version's folder, removed with all it holds unless the watcher took it over.
struct FolderCleanup {
    SwapFs& io;
    fs::path p;
    ~FolderCleanup() {
        std::error_code e;
        if (!p.empty()) io.remove_tree(p, e);
    }
};

// The swap record, removed unless the watcher took it over.
struct RecordCleanup {
    SwapFs& io;
    int dir = -1;
    std::string name;
    ~RecordCleanup() {
        if (!name.empty()) io.unlink(dir, name.c_str());
    }
};

// What the steps of one install share. The members are declared in the order the steps make
// them: a failure undoes them in reverse, the record before the new folder's lock and the
// new folder before the descriptors of the installed one and its parent.
struct Install {
    Install(const InstallTarget& t, const InstallHooks& h)
        : target(t),
          hooks(h),
          io(h.fs ? *h.fs : SwapFs::system()),
          parent(t.folder.parent_path()),
          name(t.folder.filename().string()) {}

    const InstallTarget& target;
    const InstallHooks& hooks;
    SwapFs& io;
    const fs::path parent;
    const std::string name;
    Fd parent_fd;
    // The version folder that the installed link names; none for an earlier release's folder.
    std::optional<std::string> version;
    Fd folder_fd;
    FolderCleanup cleanup{io, {}};
    fs::path staging;
    std::string previous;
    Fd staging_fd;
    struct stat old_st {};
    RecordCleanup record_cleanup{io, -1, {}};
    Fd ours;
    long watcher_pid = 0;

    mutable bool refused = false;

    AppError refuse(const std::string& why) const {
        refused = true;
        if (hooks.refused) hooks.refused();
        return fail(why);
    }
};

Result<void> check_target(const InstallTarget& target) {
    if (!target.folder.is_absolute() || target.folder.filename().empty())
        return fail("cartella di installazione non valida: " + target.folder.string());
    auto prog = split_entry_path(target.program.string());
    if (!prog || prog->empty()) return fail("percorso del programma non valido: " + target.program.string());
    return ok();
}

// A copy installed for the whole system (as root) is updated the way it was installed.
Result<void> refuse_folder_not_writable(const Install& in) {
    auto locked = [](const fs::path& p) {
        return ::access(p.c_str(), W_OK | X_OK) != 0 && (errno == EACCES || errno == EROFS);
    };
    if (locked(in.target.folder) || locked(in.parent))
        return in.refuse("il programma è installato in una cartella che questo utente non può modificare (" +
                         in.target.folder.string() +
                         "): installa la nuova versione come è stato installato, per esempio come amministratore");
    return ok();
}

// The folder is opened once; its mark is read and its identity taken through that
// descriptor, and every later step names it relative to the parent held open here.
Result<void> open_installed_folder(Install& in) {
    in.parent_fd = Fd(in.io.open_parent(in.parent.c_str()));
    if (in.parent_fd.get() < 0) return fail_errno(in.parent.string(), errno);
    // The name is this user's link to the version folder in use beside it, or, installed by
    // an earlier release, the folder itself; any other link there is not followed.
    in.version = installed_link_target(in.parent_fd.get(), in.name, in.io);
    struct stat at {};
    if (!in.version && in.io.stat_at(in.parent_fd.get(), in.name.c_str(), &at) == 0 && S_ISLNK(at.st_mode))
        return in.refuse("il programma è in un collegamento che non è quello di una sua installazione (" +
                         in.target.folder.string() + "): installa la nuova versione come è stata installata questa");
    in.folder_fd = Fd(in.io.open_folder(in.parent_fd.get(), in.version.value_or(in.name).c_str()));
    if (in.folder_fd.get() < 0) return fail_errno(in.target.folder.string(), errno);
    return ok();
}

Result<void> refuse_unless_own_folder(const Install& in) {
    // Only within a parent that no other account can change, where no one else can put a
    // folder of its own at the new copy's name while the swap is under way.
    if (!closed_to_others(in.parent_fd.get(), in.io))
        return in.refuse("il programma è in una cartella che altri utenti possono modificare (" + in.parent.string() +
                         "): installa la nuova versione come è stata installata questa");
    struct stat folder_st {};
    if (in.io.stat(in.folder_fd.get(), &folder_st) != 0 || folder_st.st_uid != ::getuid())
        return in.refuse("il programma è installato in una cartella che questo utente non può modificare (" +
                         in.target.folder.string() + "): installa la nuova versione come è stata installata questa");
    if (!has_install_mark(in.folder_fd.get(), in.io))
        return in.refuse("il programma non è nella cartella di una sua installazione (" + in.target.folder.string() +
                         ", senza " + build::kInstallMarkName +
                         "): installa la nuova versione come è stata installata questa");
    return ok();
}

// What an earlier update left is settled first; one still watched holds this one off. A
// swap that waits for the new version's start to work is done: this agent works, as the
// user asked it for this update.
Result<void> settle_earlier_update(const InstallTarget& target, SwapFs& io) {
    confirm_swap(target, io);
    if (settle_swap(target, io).kind == SwapSettled::Kind::Busy)
        return fail("un aggiornamento precedente è ancora in prova");
    return ok();
}

// Unpacked into a version folder of its own beside the installed one, so the swap is a
// rename on one file system.
Result<void> unpack_beside_installed(Install& in, int package_fd) {
    std::string staging_s = (in.parent / concat(version_folder_head(in.name), "XXXXXX")).string();
    if (in.io.make_temp_folder(staging_s.data()) != 0) return fail_errno("cartella temporanea", errno);
    in.staging = staging_s;
    in.cleanup.p = in.staging;
    return unpack_archive_fd(in.io, package_fd, in.staging);
}

// The version name that an earlier release's folder moves to when the link takes its
// place: one that nothing else has (made and removed again: no other account writes here).
Result<void> choose_previous_name(Install& in) {
    in.previous = in.version.value_or("");
    if (in.previous.empty()) {
        std::string p = (in.parent / concat(version_folder_head(in.name), "XXXXXX")).string();
        if (in.io.make_temp_folder(p.data()) != 0 || in.io.remove_folder(p.c_str()) != 0)
            return fail_errno("cartella temporanea", errno);
        in.previous = fs::path(p).filename().string();
    }
    return ok();
}

Result<void> check_and_lock_new_folder(Install& in) {
    in.staging_fd = Fd(in.io.open_folder(in.parent_fd.get(), in.staging.filename().c_str()));
    if (in.staging_fd.get() < 0) return fail_errno("cartella temporanea", errno);
    struct stat st {};
    if (in.io.stat_at(in.staging_fd.get(), in.target.program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !(st.st_mode & S_IXUSR))
        return fail("il pacchetto non contiene il programma " + in.target.program.string());
    // The new folder must be one the next update replaces too.
    if (!has_install_mark(in.staging_fd.get(), in.io))
        return fail(std::string("il pacchetto non contiene il segno della cartella del programma (") +
                    build::kInstallMarkName + ")");
    if (in.io.stat(in.folder_fd.get(), &in.old_st) != 0) return fail_errno(in.target.folder.string(), errno);
    in.io.change_mode(in.staging_fd.get(), in.old_st.st_mode & 07777);
    // Held by the watcher from now on (the descriptor is handed to it): a start that finds the
    // record while the lock is held leaves the swap alone.
    if (in.io.lock(in.staging_fd.get()) != 0) return fail_errno("blocco della nuova versione", errno);
    return ok();
}

Result<void> write_trial_record(Install& in) {
    SwapRecord rec;
    rec.folder = in.name;
    rec.staging = in.staging.filename().string();
    rec.program = in.target.program.string();
    rec.args = in.target.args;
    rec.old_folder = {static_cast<std::uint64_t>(in.old_st.st_dev), static_cast<std::uint64_t>(in.old_st.st_ino)};
    struct stat new_st {};
    if (in.io.stat(in.staging_fd.get(), &new_st) != 0) return fail_errno("cartella temporanea", errno);
    rec.new_folder = {static_cast<std::uint64_t>(new_st.st_dev), static_cast<std::uint64_t>(new_st.st_ino)};
    rec.since = static_cast<std::int64_t>(std::time(nullptr));
    rec.since_boot_ms = boot_clock_ms();
    rec.boot_id = boot_id();
    rec.start_bound_ms = in.hooks.start_bound.count();
    rec.probation_ms = in.hooks.probation.count();
    rec.previous = in.previous;
    MVR_TRY(write_swap_record(in.parent_fd.get(), rec, in.io));
    in.record_cleanup.dir = in.parent_fd.get();
    in.record_cleanup.name = swap_record_name(in.name);
    return ok();
}

// The old program stays: the new folder and the record are removed before the guard is taken
// back, which may end this program.
AppError put_back(Install& in, const std::string& why) {
    std::error_code e;
    in.io.remove_tree(in.staging, e);
    in.cleanup.p.clear();
    in.io.unlink(in.parent_fd.get(), in.record_cleanup.name.c_str());
    in.record_cleanup.name.clear();
    if (in.hooks.before_start) in.hooks.before_start(false);
    return fail(why);
}

Result<void> start_watcher(Install& in) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail_errno("socket", errno);
    in.ours = Fd(pair[0]);
    Fd theirs(pair[1]);
    if (in.hooks.before_start) in.hooks.before_start(true);
    fs::path watcher = in.hooks.watcher;
    if (watcher.empty()) {
        std::error_code ec;
        watcher = fs::read_symlink("/proc/self/exe", ec);
    }
    platform::ProgramStart watch{watcher,
                                 {kWatchArgument, (in.parent / swap_record_name(in.name)).string()},
                                 {},
                                 {theirs.get(), in.staging_fd.get()},
                                 true};
    auto watcher_pid = platform::start_program(watch);
    theirs = Fd();
    if (!watcher_pid) return put_back(in, "avvio della nuova versione: " + watcher_pid.error().text());
    in.watcher_pid = *watcher_pid;
    // From here the watcher owns the new folder and the record.
    in.cleanup.p.clear();
    in.record_cleanup.name.clear();
    return ok();
}

Result<void> await_watcher_verdict(Install& in) {
    const std::string verdict = read_verdict(in.ours.get(), in.hooks.start_bound + std::chrono::seconds(15));
    in.staging_fd = Fd();
    const auto pid = static_cast<pid_t>(in.watcher_pid);
    int status = 0;
    if (verdict == "started") return ok();
    if (verdict.rfind("failed ", 0) == 0) {
        posix::retry_on_eintr([&] { return ::waitpid(pid, &status, 0); });
        if (in.hooks.before_start) in.hooks.before_start(false);
        return fail(verdict.substr(7));
    }
    // The watcher ended without a word, or never answered: this agent settles the swap itself.
    ::kill(pid, SIGKILL);
    posix::retry_on_eintr([&] { return ::waitpid(pid, &status, 0); });
    (void)settle_swap(in.target, in.io);
    if (in.hooks.before_start) in.hooks.before_start(false);
    return fail("il controllo della nuova versione si è interrotto");
}

}  // namespace

Result<void> install_archive_package_fd(int package_fd, const InstallTarget& target, const InstallHooks& hooks) {
    MVR_TRY(check_target(target));
    Install in(target, hooks);
    t_failed_errno = 0;
    // Each step with what its failure is: a full disk whatever the step; in the unpack and the
    // check of the new folder, the package's contents, unless the system failed the call.
    auto step = [&](Result<void> r, InstallFailure why) -> Result<void> {
        if (r) return r;
        if (in.refused) why = InstallFailure::NotOwnFolder;
        if (t_failed_errno == ENOSPC || t_failed_errno == EDQUOT)
            why = InstallFailure::NoSpace;
        else if (why == InstallFailure::NotVerified &&
                 (t_failed_errno == EIO || t_failed_errno == EROFS || t_failed_errno == EACCES ||
                  t_failed_errno == EPERM || t_failed_errno == ENOMEM))
            why = InstallFailure::Other;  // the disk's or the system's fault, not the package's
        if (hooks.failed) hooks.failed(why);
        return r;
    };
    using F = InstallFailure;
    MVR_TRY(step(refuse_folder_not_writable(in), F::Other));
    MVR_TRY(step(open_installed_folder(in), F::Other));
    MVR_TRY(step(refuse_unless_own_folder(in), F::Other));
    MVR_TRY(step(settle_earlier_update(target, in.io), F::Other));
    MVR_TRY(step(unpack_beside_installed(in, package_fd), F::NotVerified));
    MVR_TRY(step(choose_previous_name(in), F::Other));
    MVR_TRY(step(check_and_lock_new_folder(in), F::NotVerified));
    MVR_TRY(step(write_trial_record(in), F::Other));
    MVR_TRY(step(start_watcher(in), F::NotStarted));
    return step(await_watcher_verdict(in), F::NotStarted);
}

}  // namespace mvr::update
