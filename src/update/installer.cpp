#include "update/installer.h"
#include "base/posix_io.h"
#include "update/install_support.h"
#include "update/package_file.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

extern char** environ;

namespace mvr::update {
namespace fs = std::filesystem;
namespace {

using install_support::archive_text;
using install_support::ArchiveReader;
using install_support::fail;
AppError fail_errno(const std::string& what, int err) { return fail(what + ": " + os_error_text(err)); }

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
Result<Fd> open_folder_at(int root, const Components& c, std::size_t n, bool create) {
    Fd cur(::dup(root));
    if (cur.get() < 0) return fail_errno("dup", errno);
    for (std::size_t i = 0; i < n; ++i) {
        int fd = ::openat(cur.get(), c[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(cur.get(), c[i].c_str(), 0755) != 0 && errno != EEXIST)
                return fail_errno("cartella " + joined(c, i + 1), errno);
            fd = ::openat(cur.get(), c[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

Result<void> write_file_data(archive* a, int fd, const std::string& name) {
    const void* buf;
    size_t size;
    la_int64_t offset;
    la_int64_t written = 0;
    while (true) {
        int r = archive_read_data_block(a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) return ok();
        if (r != ARCHIVE_OK) return fail(name + ": " + archive_text(a));
        if (offset != written && ::lseek(fd, offset, SEEK_SET) < 0) return fail_errno(name, errno);
        if (int err = posix::write_all(fd, buf, size); err != 0) return fail_errno(name, err);
        written = offset + static_cast<la_int64_t>(size);
    }
}

struct Swap {
    fs::path installed;  // the target folder
    fs::path other;      // where the previous contents are after the swap
    bool exchanged = false;
};

// Puts `staging` in place of `folder`; afterwards the old contents lie at `other`.
Result<Swap> swap_in(const fs::path& staging, const fs::path& folder) {
    Swap s{folder, staging, true};
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0) return s;
    if (errno != EINVAL && errno != ENOSYS) return fail_errno("scambio delle cartelle", errno);
    // A file system without atomic exchange: two renames, undone when the second fails.
    std::string tmpl = (folder.parent_path() / ("." + folder.filename().string() + ".old-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) return fail_errno("cartella temporanea", errno);
    if (::rename(folder.c_str(), tmpl.c_str()) != 0) {
        int err = errno;
        ::rmdir(tmpl.c_str());
        return fail_errno("spostamento della versione in uso", err);
    }
    if (::rename(staging.c_str(), folder.c_str()) != 0) {
        int err = errno;
        ::rename(tmpl.c_str(), folder.c_str());
        return fail_errno("spostamento della nuova versione", err);
    }
    s.other = tmpl;
    s.exchanged = false;
    return s;
}

void swap_back(const Swap& s) {
    if (s.exchanged) {
        ::renameat2(AT_FDCWD, s.other.c_str(), AT_FDCWD, s.installed.c_str(), RENAME_EXCHANGE);
        return;
    }
    std::string tmpl = (s.installed.parent_path() / ("." + s.installed.filename().string() + ".new-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) && ::rename(s.installed.c_str(), tmpl.c_str()) == 0) {
        ::rename(s.other.c_str(), s.installed.c_str());
        std::error_code ec;
        fs::remove_all(tmpl, ec);
    }
}

Result<pid_t> spawn(const fs::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> owned;
    owned.push_back(program.string());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The new program gets none of this one's descriptors (locks, sockets, log files).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, owned[0].c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail_errno("avvio della nuova versione", rc);
    return pid;
}

// Waits until the new program proves that it runs; otherwise it is ended and the reason
// given.
Result<void> await_start(pid_t pid, const InstallHooks& hooks) {
    const auto deadline = std::chrono::steady_clock::now() + hooks.start_bound;
    while (true) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            std::string how = WIFEXITED(status) ? "con codice " + std::to_string(WEXITSTATUS(status))
                                                : "per il segnale " + std::to_string(WTERMSIG(status));
            return fail("la nuova versione si è chiusa subito " + how);
        }
        if (hooks.started(pid)) return ok();
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            posix::retry_on_eintr([&] { return ::waitpid(pid, &status, 0); });
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(hooks.start_bound).count();
            return fail("la nuova versione non si è avviata entro " + std::to_string(ms / 1000) + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Result<void> unpack_archive_fd(int archive_fd, const fs::path& dest) {
    Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) return fail_errno("cartella di destinazione", errno);
    if (::lseek(archive_fd, 0, SEEK_SET) != 0) return fail_errno("pacchetto", errno);
    ArchiveReader r;
    archive_read_support_filter_all(r.a);
    archive_read_support_format_all(r.a);
    if (archive_read_open_fd(r.a, archive_fd, 64 * 1024) != ARCHIVE_OK) return fail(archive_text(r.a));

    struct Link {
        Components where;
        std::string target;
    };
    std::vector<Link> links;
    bool any = false;
    while (true) {
        archive_entry* e = nullptr;
        int h = archive_read_next_header(r.a, &e);
        if (h == ARCHIVE_EOF) break;
        if (h != ARCHIVE_OK && h != ARCHIVE_WARN) return fail(archive_text(r.a));
        const char* raw = archive_entry_pathname(e);
        std::string shown = raw ? raw : "";
        auto comps = raw ? split_entry_path(raw) : std::nullopt;
        if (!comps) return fail("voce fuori dalla cartella rifiutata: " + shown);
        if (comps->empty()) continue;  // the archive's own top folder
        any = true;
        const std::string& name = comps->back();
        mode_t mode = archive_entry_perm(e) & 0777;

        if (const char* hard = archive_entry_hardlink(e)) {
            auto from = split_entry_path(hard);
            if (!from || from->empty()) return fail("collegamento fuori dalla cartella rifiutato: " + shown);
            auto from_dir = MVR_TRY(open_folder_at(root.get(), *from, from->size() - 1, false));
            auto to_dir = MVR_TRY(open_folder_at(root.get(), *comps, comps->size() - 1, true));
            if (::linkat(from_dir.get(), from->back().c_str(), to_dir.get(), name.c_str(), 0) != 0)
                return fail_errno("collegamento " + shown, errno);
            continue;
        }
        switch (archive_entry_filetype(e)) {
            case AE_IFDIR: {
                auto dir = MVR_TRY(open_folder_at(root.get(), *comps, comps->size(), true));
                ::fchmod(dir.get(), mode | S_IRWXU);
                break;
            }
            case AE_IFREG: {
                auto dir = MVR_TRY(open_folder_at(root.get(), *comps, comps->size() - 1, true));
                Fd f(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                if (f.get() < 0) return fail_errno("file " + shown, errno);
                MVR_TRY(write_file_data(r.a, f.get(), shown));
                if (::fchmod(f.get(), mode) != 0) return fail_errno("file " + shown, errno);
                break;
            }
            case AE_IFLNK: {
                const char* target = archive_entry_symlink(e);
                if (!target || !link_stays_inside(*comps, target))
                    return fail("collegamento fuori dalla cartella rifiutato: " + shown);
                links.push_back({*comps, target});
                break;
            }
            default: return fail("tipo di voce non supportato: " + shown);
        }
    }
    if (!any) return fail("archivio vuoto");

    // Links last, so that no entry above was written through one.
    for (const auto& l : links) {
        auto dir = MVR_TRY(open_folder_at(root.get(), l.where, l.where.size() - 1, true));
        if (::symlinkat(l.target.c_str(), dir.get(), l.where.back().c_str()) != 0)
            return fail_errno("collegamento " + joined(l.where, l.where.size()), errno);
    }
    // A link may pass through another one; check where each really leads.
    std::error_code ec;
    fs::path real_root = fs::canonical(dest, ec);
    if (ec) return fail_errno("cartella di destinazione", ec.value());
    for (const auto& l : links) {
        fs::path p = dest;
        for (const auto& c : l.where) p /= c;
        fs::path real = fs::weakly_canonical(p, ec);
        if (ec || !is_inside(real, real_root))
            return fail("collegamento fuori dalla cartella rifiutato: " + joined(l.where, l.where.size()));
    }
    return ok();
}

}  // namespace

Result<void> unpack_archive_file(const fs::path& archive_path, const fs::path& dest) {
    Fd file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return fail_errno(archive_path.string(), errno);
    return unpack_archive_fd(file.get(), dest);
}

void remove_install_leftovers(const InstallTarget& target) {
    const fs::path parent = target.folder.parent_path();
    const std::string base = "." + target.folder.filename().string();
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        bool ours = false;
        for (const char* kind : {".update-", ".old-", ".new-"}) ours = ours || name.rfind(base + kind, 0) == 0;
        struct stat st {};
        if (!ours || ::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
        std::error_code rec;
        fs::remove_all(it->path(), rec);
    }
}

Result<InstallTarget> current_install_target() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail_errno("percorso del programma", ec.value());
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

    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    std::size_t start = 0;
    bool first = true;
    while (start < all.size()) {
        auto nul = all.find('\0', start);
        std::string arg = all.substr(start, nul == std::string::npos ? std::string::npos : nul - start);
        if (!first) t.args.push_back(arg);
        first = false;
        if (nul == std::string::npos) break;
        start = nul + 1;
    }
    return t;
}

Result<void> install_archive_package(std::span<const std::uint8_t> package, const InstallTarget& target,
                                     const InstallHooks& hooks) {
    // The package, in a file only this user can read, as a downloaded one waits.
    auto file = PackageFile::create();
    if (!file.ok()) return fail(file.error().text());
    const int fd = file->fd();
    if (int err = posix::write_all(fd, package.data(), package.size()); err != 0)
        return fail_errno("file temporaneo", err);
    return install_archive_package_fd(fd, target, hooks);
}

Result<void> install_archive_package_fd(int package_fd, const InstallTarget& target, const InstallHooks& hooks) {
    if (!target.folder.is_absolute() || target.folder.filename().empty())
        return fail("cartella di installazione non valida: " + target.folder.string());
    auto prog = split_entry_path(target.program.string());
    if (!prog || prog->empty()) return fail("percorso del programma non valido: " + target.program.string());
    // A copy installed for the whole system (as root) is updated the way it was installed.
    auto locked = [](const fs::path& p) {
        return ::access(p.c_str(), W_OK | X_OK) != 0 && (errno == EACCES || errno == EROFS);
    };
    if (locked(target.folder) || locked(target.folder.parent_path()))
        return fail("il programma è installato in una cartella che questo utente non può modificare (" +
                    target.folder.string() +
                    "): installa la nuova versione come è stato installato, per esempio come amministratore");

    // Unpacked beside the installed folder, so the swap is a rename on one file system.
    std::string staging_s =
        (target.folder.parent_path() / ("." + target.folder.filename().string() + ".update-XXXXXX")).string();
    if (!::mkdtemp(staging_s.data())) return fail_errno("cartella temporanea", errno);
    fs::path staging = staging_s;
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code e;
            if (!p.empty()) fs::remove_all(p, e);
        }
    } cleanup{staging};
    MVR_TRY(unpack_archive_fd(package_fd, staging));

    struct stat st {};
    fs::path new_program = staging / target.program;
    if (::lstat(new_program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
        return fail("il pacchetto non contiene il programma " + target.program.string());
    struct stat old_st {};
    if (::stat(target.folder.c_str(), &old_st) != 0) return fail_errno(target.folder.string(), errno);
    ::chmod(staging.c_str(), old_st.st_mode & 07777);

    auto swap = MVR_TRY(swap_in(staging, target.folder));
    cleanup.p = swap.other;  // from now on the old version is what gets removed

    if (hooks.before_start) hooks.before_start(true);
    auto pid = spawn(target.folder / target.program, target.args);
    // The old version stays beside the new one until the new one runs.
    Result<void> running = pid ? (hooks.started ? await_start(*pid, hooks) : ok()) : Result<void>(pid.error());
    if (!running) {
        swap_back(swap);
        // After the exchange back the new version lies at `other`; the two-rename way
        // removed it already. Removed before the guard is taken back, which may end this
        // program.
        std::error_code ec;
        if (swap.exchanged) fs::remove_all(swap.other, ec);
        cleanup.p.clear();
        if (hooks.before_start) hooks.before_start(false);
        return running.error();
    }
    return ok();
}

}  // namespace mvr::update
