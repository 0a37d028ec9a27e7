#include "update/swap.h"

#include "base/concat.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/posix_io.h"
#include "platform/program.h"
#include "platform/program_start.h"
#include "update/swap_fs.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <ctime>
#include <thread>

namespace mvr::update {
namespace fs = std::filesystem;
namespace {

// A record is a few hundred bytes; more is not one of ours.
constexpr std::size_t kRecordLimit = 256 * 1024;

using Fd = posix::OwnedFd;

const char* phase_text(SwapPhase p) {
    switch (p) {
        case SwapPhase::Trial: return "trial";
        case SwapPhase::Proven: return "proven";
        case SwapPhase::Swapped: return "swapped";
        case SwapPhase::Failed: return "failed";
        case SwapPhase::Confirmed: return "confirmed";
    }
    return "trial";
}

std::optional<FolderId> id_of(SwapFs& io, int fd) {
    struct stat st {};
    if (io.stat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The folder `name` in `parent_fd` when it is the one `id` names and this user's; never
// through a link. Another account's folder that has taken a name is never moved or run.
// `unknown` is set when a look failed otherwise than on a name with no folder at it: that
// proves neither.
Fd open_if(SwapFs& io, int parent_fd, const std::string& name, const FolderId& id, bool* unknown = nullptr) {
    if (name.empty()) return Fd();
    Fd fd(io.open_folder(parent_fd, name.c_str()));
    if (!fd.valid()) {
        if (unknown && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) *unknown = true;
        return Fd();
    }
    struct stat st {};
    if (io.stat(fd.get(), &st) != 0) {
        if (unknown) *unknown = true;
        return Fd();
    }
    if (st.st_uid != ::getuid()) return Fd();
    auto got = id_of(io, fd.get());
    if (!got && unknown) *unknown = true;
    return got && *got == id ? std::move(fd) : Fd();
}

bool is_at(SwapFs& io, int parent_fd, const std::string& name, const FolderId& id) {
    return open_if(io, parent_fd, name, id).valid();
}

bool anything_at(SwapFs& io, int parent_fd, const std::string& name) {
    struct stat st {};
    return io.stat_at(parent_fd, name.c_str(), &st) == 0;
}

// The target of this user's link `name`, as written; none for anything else. `unknown` is set
// when a look failed otherwise than on a name with nothing at it.
std::optional<std::string> own_link(SwapFs& io, int parent_fd, const std::string& name, bool* unknown = nullptr) {
    struct stat st {};
    if (io.stat_at(parent_fd, name.c_str(), &st) != 0) {
        if (unknown && errno != ENOENT && errno != ENOTDIR) *unknown = true;
        return std::nullopt;
    }
    if (!S_ISLNK(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
    char buf[4096];
    const ssize_t got = io.read_link(parent_fd, name.c_str(), buf, sizeof buf);
    if (got < 0 && unknown) *unknown = true;
    if (got <= 0 || static_cast<std::size_t>(got) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(got));
}

void remove_own_link(SwapFs& io, int parent_fd, const std::string& name) {
    if (own_link(io, parent_fd, name)) io.unlink(parent_fd, name.c_str());
}

bool plain_name(const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

bool is_version_name(const std::string& folder, const std::string& n) {
    const std::string head = version_folder_head(folder);
    return plain_name(n) && n.size() > head.size() && n.rfind(head, 0) == 0;
}

// Whether the installed name leads to the folder `id`: through this user's link to a version
// folder, or (installed by an earlier release) the folder itself there.
bool installed_is(SwapFs& io, int parent_fd, const std::string& folder, const FolderId& id, bool* unknown = nullptr) {
    auto target = own_link(io, parent_fd, folder, unknown);
    if (target && is_version_name(folder, *target)) return open_if(io, parent_fd, *target, id, unknown).valid();
    return open_if(io, parent_fd, folder, id, unknown).valid();
}

// The names the swap gives its copies besides the two folders' own, after the same suffix as
// the new version's folder, so that a start finds them after a cut however far the swap got:
// ".<folder>.link-*" for the new link before it goes over the name, and in a swap of an
// earlier release's folders ".<folder>.old-*" for the old one and ".<folder>.new-*" for the
// new one on its way back out.
std::string sibling_name(const SwapRecord& r, const char* kind) {
    std::string suffix = r.staging;
    for (const std::string& head : {concat(".", r.folder, ".update-"), version_folder_head(r.folder)})
        if (r.staging.rfind(head, 0) == 0) {
            suffix = r.staging.substr(head.size());
            break;
        }
    return concat(".", r.folder, kind, suffix);
}

// Every name beside the installed one under which the swap's folders may lie.
std::vector<std::string> copy_names(const SwapRecord& r) {
    std::vector<std::string> names{r.staging, sibling_name(r, ".old-"), sibling_name(r, ".new-")};
    if (!r.previous.empty()) names.push_back(r.previous);
    return names;
}

// Removes the folder `name` of `parent` when it is the one `id` names.
void remove_if(SwapFs& io, const fs::path& parent, int parent_fd, const std::string& name, const FolderId& id) {
    if (!is_at(io, parent_fd, name, id)) return;
    std::error_code ec;
    io.remove_tree(parent / name, ec);
    if (ec)
        logs::get(logs::kUpdate)
            ->warn("copia dell'aggiornamento non rimossa ({}): {}", log_escape(name), log_escape(ec.message()));
}

// Removes the copy `id` under whichever of the swap's names it has (never the installed name).
void remove_copy(SwapFs& io, const fs::path& parent, int parent_fd, const SwapRecord& r, const FolderId& id) {
    for (const std::string& n : copy_names(r)) remove_if(io, parent, parent_fd, n, id);
}

void remove_record(SwapFs& io, int parent_fd, const SwapRecord& r) {
    io.unlink(parent_fd, swap_record_name(r.folder).c_str());
}

std::optional<SwapRecord> read_record_file(SwapFs& io, int parent_fd, const std::string& file) {
    Fd fd(io.open_file(parent_fd, file.c_str()));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (io.stat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
    // A record longer than the bound is refused whole, never read cut.
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kRecordLimit) return std::nullopt;
    std::string text;
    if (io.read_all(fd.get(), text, kRecordLimit + 1) != 0 || text.size() > kRecordLimit) return std::nullopt;
    return decode_swap_record(text);
}

// The swap of a record of an earlier release, which moves the folders themselves.
// Puts the copy `in` (found by its identity at `from` or any of the swap's names) at the
// installed name, where the copy `out` stands, or stood before a cut between the two renames
// of a file system without an atomic exchange. The one displaced goes to the name `out_name`
// (with the exchange: where `in` came from). Never fills an installed name that has gone
// (an uninstall) and never moves what another account put there. True once `in` is there.
bool put_folder_in_place(SwapFs& io, int parent_fd, const SwapRecord& r, const FolderId& in, const FolderId& out,
                         const std::string& out_name) {
    if (is_at(io, parent_fd, r.folder, in)) return true;
    std::string from;
    for (const std::string& n : {r.staging, sibling_name(r, ".old-"), sibling_name(r, ".new-")})
        if (is_at(io, parent_fd, n, in)) from = n;
    if (from.empty()) return false;
    if (is_at(io, parent_fd, r.folder, out)) {
        if (io.exchange(parent_fd, from.c_str(), r.folder.c_str()) == 0) return is_at(io, parent_fd, r.folder, in);
        if (errno != EINVAL && errno != ENOSYS) return false;
        // A file system without atomic exchange: the displaced one first goes to a name of
        // the swap's own.
        if (anything_at(io, parent_fd, out_name) || io.rename(parent_fd, r.folder.c_str(), out_name.c_str()) != 0 ||
            !is_at(io, parent_fd, out_name, out))
            return false;
    } else {
        // Only after a cut between the two renames: the displaced one waits under its name.
        bool displaced = false;
        for (const std::string& n : {r.staging, sibling_name(r, ".old-"), sibling_name(r, ".new-")})
            displaced = displaced || (n != from && is_at(io, parent_fd, n, out));
        if (!displaced || anything_at(io, parent_fd, r.folder)) return false;
    }
    if (io.rename(parent_fd, from.c_str(), r.folder.c_str()) != 0) return false;
    return is_at(io, parent_fd, r.folder, in);
}

// Points the installed name at the version folder `to` with one rename of a new link over
// the link there: atomic on every file system. The new link is made under the swap's own
// name first; one that a cut left there is made again.
bool relink(SwapFs& io, int parent_fd, const SwapRecord& r, const std::string& to) {
    const std::string made = sibling_name(r, ".link-");
    remove_own_link(io, parent_fd, made);
    if (io.make_link(to.c_str(), parent_fd, made.c_str()) != 0) return false;
    if (io.rename(parent_fd, made.c_str(), r.folder.c_str()) == 0) return true;
    io.unlink(parent_fd, made.c_str());
    return false;
}

// The installed name holds the folder `out` itself (installed by an earlier release): it goes
// to its version name `out_name` and a link to `in_name` takes its place. With the exchange
// that is one step: a link made at the version name trades places with the folder. Without
// it the name is empty between two renames; the link waits meanwhile under the swap's own
// name, which tells whoever settles the swap after a cut there that the name is to be filled.
bool link_over_folder(SwapFs& io, int parent_fd, const SwapRecord& r, const FolderId& out, const std::string& out_name,
                      const std::string& in_name) {
    remove_own_link(io, parent_fd, out_name);
    if (anything_at(io, parent_fd, out_name) || io.make_link(in_name.c_str(), parent_fd, out_name.c_str()) != 0)
        return false;
    if (io.exchange(parent_fd, out_name.c_str(), r.folder.c_str()) == 0) return is_at(io, parent_fd, out_name, out);
    const int err = errno;
    io.unlink(parent_fd, out_name.c_str());
    if (err != EINVAL && err != ENOSYS) return false;
    const std::string made = sibling_name(r, ".link-");
    remove_own_link(io, parent_fd, made);
    if (io.make_link(in_name.c_str(), parent_fd, made.c_str()) != 0) return false;
    if (io.rename(parent_fd, r.folder.c_str(), out_name.c_str()) != 0) {
        io.unlink(parent_fd, made.c_str());
        return false;
    }
    if (!is_at(io, parent_fd, out_name, out)) return false;
    return io.rename(parent_fd, made.c_str(), r.folder.c_str()) == 0;
}

// Points the installed name at the copy `in` (the version folder `in_name`) in place of `out`
// (the version folder `out_name`, or the folder itself under the name). Never fills an
// installed name that has gone (an uninstall) and never moves or names what another account
// put there. After each step the name is looked at again. True once it leads to `in`.
bool put_linked(SwapFs& io, int parent_fd, const SwapRecord& r, const FolderId& in, const std::string& in_name,
                const FolderId& out, const std::string& out_name) {
    if (installed_is(io, parent_fd, r.folder, in)) return true;
    if (!is_at(io, parent_fd, in_name, in)) return false;
    if (auto target = installed_link_target(parent_fd, r.folder, io)) {
        if (*target != out_name || !is_at(io, parent_fd, out_name, out)) return false;
        return relink(io, parent_fd, r, in_name) && installed_is(io, parent_fd, r.folder, in);
    }
    if (is_at(io, parent_fd, r.folder, out))
        return link_over_folder(io, parent_fd, r, out, out_name, in_name) && installed_is(io, parent_fd, r.folder, in);
    // Nothing at the name: only after a cut between the two renames of a move without the
    // exchange, with the folder under its version name and the link waiting under its own.
    const std::string made = sibling_name(r, ".link-");
    if (anything_at(io, parent_fd, r.folder) || !is_at(io, parent_fd, out_name, out) ||
        own_link(io, parent_fd, made) != in_name)
        return false;
    return io.rename(parent_fd, made.c_str(), r.folder.c_str()) == 0 && installed_is(io, parent_fd, r.folder, in);
}

bool put_new_in_place(SwapFs& io, int parent_fd, const SwapRecord& r) {
    if (r.previous.empty())
        return put_folder_in_place(io, parent_fd, r, r.new_folder, r.old_folder, sibling_name(r, ".old-"));
    return put_linked(io, parent_fd, r, r.new_folder, r.staging, r.old_folder, r.previous);
}
bool put_old_back(SwapFs& io, int parent_fd, const SwapRecord& r) {
    if (r.previous.empty())
        return put_folder_in_place(io, parent_fd, r, r.old_folder, r.new_folder, sibling_name(r, ".new-"));
    return put_linked(io, parent_fd, r, r.old_folder, r.previous, r.new_folder, r.staging);
}

// Where the new version's folder is now, opened; none when it is gone.
Fd open_new_folder(SwapFs& io, int parent_fd, const SwapRecord& r) {
    std::vector<std::string> names = copy_names(r);
    names.push_back(installed_link_target(parent_fd, r.folder, io).value_or(r.folder));
    for (const std::string& n : names)
        if (Fd fd = open_if(io, parent_fd, n, r.new_folder); fd.valid()) return fd;
    return Fd();
}

// Whether the old version's copy is whole: its mark and its program there (the program only, in
// the swap of an earlier release, whose folders may predate the mark). Only to such a copy does
// a start go back; one that a cut left half removed is no program. None when a look at it
// failed: a read error is no proof that the copy is gone.
std::optional<bool> old_copy_whole(SwapFs& io, int parent_fd, const SwapRecord& r) {
    std::vector<std::string> names = copy_names(r);
    names.push_back(r.folder);
    bool unknown = false;
    for (const std::string& n : names) {
        Fd fd = open_if(io, parent_fd, n, r.old_folder, &unknown);
        if (!fd.valid()) continue;
        if (!r.previous.empty()) {
            const std::optional<bool> mark = read_install_mark(fd.get(), io);
            if (!mark || !*mark) return mark;
        }
        struct stat st {};
        if (io.stat_at(fd.get(), r.program.c_str(), &st) != 0)
            return errno == ENOENT || errno == ENOTDIR ? std::optional<bool>(false) : std::nullopt;
        return S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
    }
    return unknown ? std::nullopt : std::optional<bool>(false);
}

// Whether the copy `id` may still lie under one of the swap's names (a look that failed counts).
bool copy_left(SwapFs& io, int parent_fd, const SwapRecord& r, const FolderId& id) {
    bool unknown = false;
    for (const std::string& n : copy_names(r))
        if (open_if(io, parent_fd, n, id, &unknown).valid()) return true;
    return unknown;
}

// The record goes once the copy `id` that it names is gone: only the record proves the copy
// the swap's, so a removal that failed is tried again at the next start.
void remove_record_after(SwapFs& io, int parent_fd, const SwapRecord& r, const FolderId& id) {
    if (!copy_left(io, parent_fd, r, id)) remove_record(io, parent_fd, r);
}

// What is left of the old copy goes, then the record (its phase "confirmed" said so first).
void finish_confirmed(SwapFs& io, const fs::path& parent, int parent_fd, const SwapRecord& r) {
    remove_copy(io, parent, parent_fd, r, r.old_folder);
    remove_own_link(io, parent_fd, sibling_name(r, ".link-"));
    remove_record_after(io, parent_fd, r, r.old_folder);
}

std::string how_it_ended(int status) {
    return WIFEXITED(status) ? "con codice " + std::to_string(WEXITSTATUS(status))
                             : "per il segnale " + std::to_string(WTERMSIG(status));
}

bool tell(int control_fd, const std::string& line) {
    std::string l = line + "\n";
    return posix::retry_on_eintr([&] { return ::send(control_fd, l.data(), l.size(), MSG_NOSIGNAL); }) ==
           static_cast<ssize_t>(l.size());
}

}  // namespace

std::string swap_record_name(const std::string& folder) { return concat(".", folder, ".update-swap"); }

std::string version_folder_head(const std::string& folder) { return concat(".", folder, platform::kVersionFolderTag); }

std::optional<std::string> installed_link_target(int parent_fd, const std::string& folder, SwapFs& io) {
    auto target = own_link(io, parent_fd, folder);
    if (!target || !is_version_name(folder, *target)) return std::nullopt;
    return target;
}

std::string encode_swap_record(const SwapRecord& r) {
    nlohmann::ordered_json j;
    j["phase"] = phase_text(r.phase);
    j["folder"] = r.folder;
    j["staging"] = r.staging;
    j["program"] = r.program;
    j["args"] = r.args;
    j["old"] = {r.old_folder.dev, r.old_folder.ino};
    j["new"] = {r.new_folder.dev, r.new_folder.ino};
    j["since"] = r.since;
    j["start_bound_ms"] = r.start_bound_ms;
    j["probation_ms"] = r.probation_ms;
    j["reason"] = r.reason;
    j["starts"] = r.starts;
    if (!r.previous.empty()) j["previous"] = r.previous;
    j["since_boot_ms"] = r.since_boot_ms;
    j["boot_id"] = r.boot_id;
    return j.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<SwapRecord> decode_swap_record(std::string_view text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    try {
        SwapRecord r;
        const std::string phase = j.at("phase").get<std::string>();
        if (phase == "trial")
            r.phase = SwapPhase::Trial;
        else if (phase == "proven")
            r.phase = SwapPhase::Proven;
        else if (phase == "swapped")
            r.phase = SwapPhase::Swapped;
        else if (phase == "failed")
            r.phase = SwapPhase::Failed;
        else if (phase == "confirmed")
            r.phase = SwapPhase::Confirmed;
        else
            return std::nullopt;
        r.folder = j.at("folder").get<std::string>();
        r.staging = j.at("staging").get<std::string>();
        r.program = j.at("program").get<std::string>();
        r.args = j.at("args").get<std::vector<std::string>>();
        auto pair = [&](const char* k) {
            auto v = j.at(k).get<std::vector<std::uint64_t>>();
            if (v.size() != 2) throw std::out_of_range(k);
            return FolderId{v[0], v[1]};
        };
        r.old_folder = pair("old");
        r.new_folder = pair("new");
        r.since = j.at("since").get<std::int64_t>();
        r.start_bound_ms = j.at("start_bound_ms").get<std::int64_t>();
        r.probation_ms = j.at("probation_ms").get<std::int64_t>();
        r.reason = j.at("reason").get<std::string>();
        if (auto it = j.find("starts"); it != j.end()) r.starts = it->get<int>();
        if (auto it = j.find("previous"); it != j.end()) r.previous = it->get<std::string>();
        if (auto it = j.find("since_boot_ms"); it != j.end()) r.since_boot_ms = it->get<std::int64_t>();
        if (auto it = j.find("boot_id"); it != j.end()) r.boot_id = it->get<std::string>();
        // Names inside the parent folder only, never a path elsewhere; the link names only
        // version folders.
        if (!plain_name(r.folder) || !plain_name(r.staging) || r.program.empty() || r.program.front() == '/' ||
            r.program.find("..") != std::string::npos || r.start_bound_ms < 0 || r.probation_ms < 0 || r.starts < 0)
            return std::nullopt;
        // Times within bounds no record of ours comes near, so that the sums and conversions to
        // finer units that judge a trial cannot overflow.
        constexpr std::int64_t kTimeLimit = std::int64_t{1} << 40;  // ms: some 35 years; s: far beyond
        const auto within = [](std::int64_t v) { return v >= -kTimeLimit && v <= kTimeLimit; };
        if (!within(r.since) || !within(r.since_boot_ms) || !within(r.start_bound_ms) || !within(r.probation_ms))
            return std::nullopt;
        if (!r.previous.empty() && (!is_version_name(r.folder, r.previous) || !is_version_name(r.folder, r.staging) ||
                                    r.previous == r.staging))
            return std::nullopt;
        return r;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Result<void> write_swap_record(int parent_fd, const SwapRecord& r, SwapFs& io) {
    if (int err = io.replace_file(parent_fd, swap_record_name(r.folder), encode_swap_record(r), 0600); err != 0)
        return AppError::io("registro dell'aggiornamento: " + os_error_text(err));
    return ok();
}

std::optional<SwapRecord> read_swap_record(int parent_fd, const std::string& folder, SwapFs& io) {
    return read_record_file(io, parent_fd, swap_record_name(folder));
}

SwapSettled settle_swap(const InstallTarget& target, SwapFs& io) {
    const fs::path parent = target.folder.parent_path();
    Fd parent_fd(io.open_parent(parent.c_str()));
    if (!parent_fd.valid()) return {};
    auto rec = read_swap_record(parent_fd.get(), target.folder.filename().string(), io);
    if (!rec) return {};
    auto log = logs::get(logs::kUpdate);
    const fs::path program = target.folder / target.program;
    // The watcher, or a new version that finishes its own trial, holds the new version's
    // folder locked while it works.
    Fd new_fd = open_new_folder(io, parent_fd.get(), *rec);
    if (new_fd.valid() && io.lock(new_fd.get()) != 0) return {SwapSettled::Kind::Busy, "", false, {}};
    const bool new_in_place = installed_is(io, parent_fd.get(), rec->folder, rec->new_folder);

    if (rec->phase == SwapPhase::Confirmed) {
        // Cut while the old copy was being removed: the new version has proved itself.
        if (new_in_place) finish_confirmed(io, parent, parent_fd.get(), *rec);
        return {};
    }
    if (rec->phase == SwapPhase::Proven) {
        if (!put_new_in_place(io, parent_fd.get(), *rec)) {
            if (!new_fd.valid()) remove_record(io, parent_fd.get(), *rec);  // nothing left to put in place
            log->warn("aggiornamento non completato: la nuova versione non va al suo posto");
            return {};
        }
        rec->phase = SwapPhase::Swapped;
        rec->starts = 0;
        if (auto w = write_swap_record(parent_fd.get(), *rec, io); !w) log->warn("{}", log_escape(w.error().text()));
        log->info("aggiornamento completato: la nuova versione è al suo posto");
        // When this process is the old version, the new one's own start is the one that must work.
        if (!new_in_place) return {SwapSettled::Kind::Completed, "", true, program};
    }
    if (rec->phase == SwapPhase::Swapped) {
        if (rec->starts == 0) {
            rec->starts = 1;
            if (auto w = write_swap_record(parent_fd.get(), *rec, io); !w)
                log->warn("{}", log_escape(w.error().text()));
            return {SwapSettled::Kind::Proving, "", false, program};
        }
        // The start after the swap did not work through its probation: the old version comes
        // back, when its copy is whole.
        std::string reason = "la nuova versione non ha funzionato al suo avvio dopo l'aggiornamento";
        if (new_in_place) {
            const std::optional<bool> whole = old_copy_whole(io, parent_fd.get(), *rec);
            if (!whole) {
                // Left to the next start, which looks again.
                log->warn("versione precedente non rimessa al suo posto");
                return {};
            }
            if (!*whole) {
                log->warn("la copia della versione precedente non è intera: resta la nuova versione");
                finish_confirmed(io, parent, parent_fd.get(), *rec);
                return {};
            }
        }
        if (!put_old_back(io, parent_fd.get(), *rec)) {
            log->warn("versione precedente non rimessa al suo posto");
            return {};
        }
        remove_copy(io, parent, parent_fd.get(), *rec, rec->new_folder);
        rec->phase = SwapPhase::Failed;
        rec->reason = reason;
        // The old version's start finds the reason and tells the user.
        if (auto w = write_swap_record(parent_fd.get(), *rec, io); !w) remove_record(io, parent_fd.get(), *rec);
        log->warn("aggiornamento annullato, torna la versione precedente: {}", log_escape(reason));
        return {SwapSettled::Kind::RolledBack, reason, true, program};
    }
    if (rec->phase == SwapPhase::Proven) return {};
    std::string reason = rec->phase == SwapPhase::Failed
                             ? rec->reason
                             : "l'aggiornamento si è interrotto prima che la nuova versione finisse la prova";
    // A trial cut short; the old version is where it was (put back first should a cut
    // of the way back have left it under another name).
    if (!installed_is(io, parent_fd.get(), rec->folder, rec->old_folder) && !put_old_back(io, parent_fd.get(), *rec)) {
        log->warn("versione precedente non rimessa al suo posto");
        return {};
    }
    remove_copy(io, parent, parent_fd.get(), *rec, rec->new_folder);
    remove_record_after(io, parent_fd.get(), *rec, rec->new_folder);
    log->warn("aggiornamento annullato, resta questa versione: {}", log_escape(reason));
    return {SwapSettled::Kind::RolledBack, reason, false, program};
}

std::vector<std::string> names_in_swap_record(const InstallTarget& target, SwapFs& io) {
    Fd parent_fd(io.open_parent(target.folder.parent_path().c_str()));
    if (!parent_fd.valid()) return {};
    auto rec = read_swap_record(parent_fd.get(), target.folder.filename().string(), io);
    if (!rec) return {};
    auto names = copy_names(*rec);
    names.push_back(sibling_name(*rec, ".link-"));
    return names;
}

void confirm_swap(const InstallTarget& target, SwapFs& io) {
    const fs::path parent = target.folder.parent_path();
    Fd parent_fd(io.open_parent(parent.c_str()));
    if (!parent_fd.valid()) return;
    auto rec = read_swap_record(parent_fd.get(), target.folder.filename().string(), io);
    if (!rec || (rec->phase != SwapPhase::Swapped && rec->phase != SwapPhase::Confirmed) ||
        !installed_is(io, parent_fd.get(), rec->folder, rec->new_folder))
        return;
    auto log = logs::get(logs::kUpdate);
    // Said before anything of the old copy goes: a cut during its removal never reads as a
    // start that did not work.
    rec->phase = SwapPhase::Confirmed;
    if (auto w = write_swap_record(parent_fd.get(), *rec, io); !w) {
        log->warn("{}", log_escape(w.error().text()));
        return;
    }
    finish_confirmed(io, parent, parent_fd.get(), *rec);
    log->info("la nuova versione funziona: la copia della versione precedente è rimossa");
}

namespace {
// The start after a swap that works and waits out its probation; its old copy goes once.
Guarded<std::optional<InstallTarget>>& proving() {
    static Guarded<std::optional<InstallTarget>> target;
    return target;
}
}  // namespace

void begin_proving_start(const InstallTarget& target) {
    Fd parent_fd(::open(target.folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto rec = parent_fd.valid() ? read_swap_record(parent_fd.get(), target.folder.filename().string()) : std::nullopt;
    if (!rec || rec->phase != SwapPhase::Swapped) return;
    *proving().lock() = target;
    // Measured within this process on the monotonic clock.
    std::thread([probation = std::chrono::milliseconds(rec->probation_ms)] {
        std::this_thread::sleep_for(probation);
        end_proving_start();
    }).detach();
}

void end_proving_start() {
    auto target = proving().lock();
    if (!*target) return;
    confirm_swap(**target);
    target->reset();
}

std::int64_t boot_clock_ms() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string boot_id() {
    Fd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd.valid() || posix::read_all(fd.get(), text, 64) != 0) return {};
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

bool finish_trial_alone(const InstallTarget& target, const fs::path& running_folder, SwapFs& io) {
    const fs::path parent = target.folder.parent_path();
    Fd parent_fd(io.open_parent(parent.c_str()));
    if (!parent_fd.valid()) return true;
    auto rec = read_swap_record(parent_fd.get(), target.folder.filename().string(), io);
    // A trial, or a swap that its watcher began and did not finish (it was ended during it).
    if (!rec || (rec->phase != SwapPhase::Trial && rec->phase != SwapPhase::Proven) ||
        running_folder.parent_path() != parent || running_folder.filename() != rec->staging)
        return true;
    Fd new_fd = open_if(io, parent_fd.get(), rec->staging, rec->new_folder);
    if (!new_fd.valid()) return true;
    if (io.lock(new_fd.get()) != 0) return false;  // the watcher is at work
    auto log = logs::get(logs::kUpdate);
    if (rec->phase == SwapPhase::Trial) {
        // Measured on the boot-time clock, within the boot that wrote the record: the wall clock
        // may be moved either way, and a record of another boot proves no time run here.
        // An earlier release's record has only the wall clock's time.
        if (rec->boot_id.empty()) {
            if (static_cast<std::int64_t>(std::time(nullptr)) * 1000 < rec->since * 1000 + rec->probation_ms)
                return false;
        } else if (rec->boot_id != boot_id()) {
            return true;
        } else if (boot_clock_ms() < rec->since_boot_ms + rec->probation_ms) {
            return false;
        }
        rec->phase = SwapPhase::Proven;
        if (auto w = write_swap_record(parent_fd.get(), *rec, io); !w) {
            log->warn("{}", log_escape(w.error().text()));
            return false;
        }
    }
    if (!put_new_in_place(io, parent_fd.get(), *rec)) {
        log->warn("nuova versione non messa al suo posto; la prossima partenza riprova");
        return true;
    }
    rec->phase = SwapPhase::Swapped;
    rec->starts = 0;
    (void)write_swap_record(parent_fd.get(), *rec, io);
    log->info("nuova versione al suo posto dopo la prova, senza il suo controllo");
    return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// What the steps of one watch share: the trial's record and the new version's process.
struct Watch {
    Watch(int control, int staging, const WatchHooks& h, SwapFs& calls)
        : control_fd(control), staging_fd(staging), hooks(h), io(calls) {}

    const int control_fd;
    const int staging_fd;
    const WatchHooks& hooks;
    SwapFs& io;
    fs::path parent;
    Fd parent_fd;
    SwapRecord rec;
    std::shared_ptr<spdlog::logger> log;
    fs::path installed;
    pid_t pid = 0;
    int status = 0;
    Clock::time_point started_at;
    bool answered = false;  // the new version has answered that it works
    bool ended = false;     // the new version has ended
};

// The watcher's exit code when a step ends the watch; none when the next step follows.
using Exit = std::optional<int>;

// The trial that the installing agent handed over: its record, on trial, naming the folder
// whose descriptor came with it.
bool take_trial(Watch& w, const fs::path& record_path) {
    struct stat st {};
    if (w.io.stat(w.control_fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    w.parent = record_path.parent_path();
    w.parent_fd = Fd(w.io.open_parent(w.parent.c_str()));
    if (!w.parent_fd.valid()) return false;
    auto read = read_record_file(w.io, w.parent_fd.get(), record_path.filename().string());
    auto staging_id = id_of(w.io, w.staging_fd);
    if (!read || !staging_id || !(*staging_id == read->new_folder) || read->phase != SwapPhase::Trial) return false;
    w.rec = *read;
    w.log = logs::get(logs::kUpdate);
    w.installed = w.parent / w.rec.folder / w.rec.program;
    return true;
}

// The old version again, when the agent that installed is gone: it finds the record
// failed and tells the user why. Unless another agent runs meanwhile: that one stays.
int give_up(Watch& w, const std::string& reason, bool agent_may_listen) {
    w.log->warn("nuova versione non tenuta: {}", log_escape(reason));
    w.rec.phase = SwapPhase::Failed;
    w.rec.reason = reason;
    (void)write_swap_record(w.parent_fd.get(), w.rec, w.io);
    remove_copy(w.io, w.parent, w.parent_fd.get(), w.rec, w.rec.new_folder);
    if (agent_may_listen && tell(w.control_fd, "failed " + reason)) {
        remove_record(w.io, w.parent_fd.get(), w.rec);  // the agent takes the guard back and says so
        return 0;
    }
    ::close(w.staging_fd);  // the lock goes, so that the old version's start settles the record
    if ((w.hooks.guard_holder && w.hooks.guard_holder()) ||
        !installed_is(w.io, w.parent_fd.get(), w.rec.folder, w.rec.old_folder)) {
        remove_record(w.io, w.parent_fd.get(), w.rec);
        return 0;
    }
    platform::ProgramStart old{w.installed, w.rec.args, {}, {}, true};
    if (auto started = platform::start_program(old); !started)
        w.log->warn("versione precedente non riavviata: {}", log_escape(started.error().text()));
    return 0;
}

Exit start_new_version(Watch& w) {
    platform::ProgramStart next{w.parent / w.rec.staging / w.rec.program,
                                w.rec.args,
                                {std::string(platform::kInstalledProgramEnv) + "=" + w.installed.string()},
                                {},
                                false};
    auto spawned = platform::start_program(next);
    if (!spawned) return give_up(w, "avvio della nuova versione: " + spawned.error().text(), true);
    w.pid = static_cast<pid_t>(*spawned);
    return std::nullopt;
}

Exit wait_until_new_version_holds_guard(Watch& w) {
    const auto start_deadline = Clock::now() + std::chrono::milliseconds(w.rec.start_bound_ms);
    while (true) {
        if (posix::retry_on_eintr([&] { return ::waitpid(w.pid, &w.status, WNOHANG); }) == w.pid)
            return give_up(w, "la nuova versione si è chiusa subito " + how_it_ended(w.status), true);
        if (w.hooks.guard_holder && w.hooks.guard_holder() == static_cast<long>(w.pid)) return std::nullopt;
        if (Clock::now() >= start_deadline) {
            ::kill(w.pid, SIGKILL);
            posix::retry_on_eintr([&] { return ::waitpid(w.pid, &w.status, 0); });
            return give_up(
                w, "la nuova versione non si è avviata entro " + std::to_string(w.rec.start_bound_ms / 1000) + " s",
                true);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void tell_agent_started(Watch& w) {
    (void)tell(w.control_fd, "started");
    w.started_at = Clock::now();
}

std::string seconds_since_start(const Watch& w) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - w.started_at).count());
}

void end_new_version(Watch& w) {
    ::kill(w.pid, SIGKILL);
    posix::retry_on_eintr([&] { return ::waitpid(w.pid, &w.status, 0); });
}

std::optional<bool> ask(const Watch& w) {
    return w.hooks.ask_working ? w.hooks.ask_working(static_cast<long>(w.pid)) : std::nullopt;
}

// The program is gone from the installed folder (an uninstall during the trial): the name no
// longer leads to the old copy, or the program is not in it. Only a look that found so proves
// it; one that the system failed proves nothing.
bool installed_gone(const Watch& w) {
    bool unknown = false;
    if (!installed_is(w.io, w.parent_fd.get(), w.rec.folder, w.rec.old_folder, &unknown)) return !unknown;
    struct stat prog {};
    if (w.io.stat_at(w.parent_fd.get(), (w.rec.folder + "/" + w.rec.program).c_str(), &prog) == 0) return false;
    return errno == ENOENT || errno == ENOTDIR;
}

// The same once the swap has begun, whose own steps may have put the new copy at the name or
// left it empty between two renames: then only what the uninstall removes first proves it, the
// record or the new version's folder.
bool uninstalled_during_swap(const Watch& w) {
    if (!installed_gone(w)) return false;
    struct stat st {};
    if (w.io.stat(w.staging_fd, &st) == 0 && st.st_nlink == 0) return true;
    const Fd record(w.io.open_file(w.parent_fd.get(), swap_record_name(w.rec.folder).c_str()));
    return !record.valid() && errno == ENOENT;
}

// Whether the new version has ended: kept when it had answered and quit with 0.
bool has_ended(Watch& w) {
    if (posix::retry_on_eintr([&] { return ::waitpid(w.pid, &w.status, WNOHANG); }) != w.pid) return false;
    w.ended = true;
    return true;
}

int given_up_after_end(Watch& w) {
    return give_up(w,
                   "la nuova versione si è chiusa dopo " + seconds_since_start(w) + " s " + how_it_ended(w.status) +
                       (w.answered ? "" : " prima di rispondere che funziona"),
                   false);
}

bool kept_after_end(const Watch& w) { return w.answered && WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0; }

// An uninstall during the trial ends it: nothing is put where the program was.
int end_trial_after_uninstall(Watch& w) {
    end_new_version(w);
    remove_copy(w.io, w.parent, w.parent_fd.get(), w.rec, w.rec.new_folder);
    remove_record(w.io, w.parent_fd.get(), w.rec);
    w.log->warn("programma disinstallato durante la prova della nuova versione: la prova è finita");
    return 0;
}

// The probation. Living through it proves only that the process lives, and ending with 0
// (a quit, or the end of a session, or a session bus that went away) proves nothing: the
// new version must answer that it works, from its main loop once its page or its first
// cycle has come, at the probation's end; one that ended before must have answered before.
Exit watch_probation(Watch& w) {
    const auto probation_end = w.started_at + std::chrono::milliseconds(w.rec.probation_ms);
    auto next_question = w.started_at;
    while (Clock::now() < probation_end) {
        if (installed_gone(w)) return end_trial_after_uninstall(w);
        if (has_ended(w)) {
            if (kept_after_end(w)) return std::nullopt;
            return given_up_after_end(w);
        }
        if (!w.answered && Clock::now() >= next_question) {
            w.answered = ask(w).value_or(false);
            next_question = Clock::now() + std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

// A main loop that answers but whose page has not come yet (a slow machine) is given up to
// the start bound more after the probation; one that does not answer at all is ended now.
Exit wait_for_late_answer(Watch& w) {
    if (w.ended) return std::nullopt;
    const auto grace_end = Clock::now() + std::chrono::milliseconds(w.rec.start_bound_ms);
    std::optional<bool> works = ask(w);
    while (works == false && Clock::now() < grace_end && !has_ended(w)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        works = ask(w);
    }
    if (w.ended || has_ended(w)) {
        w.answered = w.answered || works == true;
        if (!kept_after_end(w)) return given_up_after_end(w);
    } else if (works != true) {
        end_new_version(w);
        return give_up(w,
                       "la nuova versione non ha risposto che funziona entro la prova di " +
                           std::to_string(w.rec.probation_ms / 1000) + " s",
                       false);
    }
    return std::nullopt;
}

int swap_new_version_in(Watch& w) {
    w.rec.phase = SwapPhase::Proven;
    if (auto r = write_swap_record(w.parent_fd.get(), w.rec, w.io); !r) {
        w.log->warn("{}", log_escape(r.error().text()));
        return 1;  // the next start finds the trial and undoes it
    }
    if (!put_new_in_place(w.io, w.parent_fd.get(), w.rec)) {
        if (uninstalled_during_swap(w)) {
            // Uninstalled at the last moment: the new copy does not fill the name.
            if (!w.ended) end_new_version(w);
            remove_copy(w.io, w.parent, w.parent_fd.get(), w.rec, w.rec.new_folder);
            remove_record(w.io, w.parent_fd.get(), w.rec);
            return 0;
        }
        w.log->warn("nuova versione non messa al suo posto; la prossima partenza riprova");
        return 1;
    }
    // The old copy stays beside it until the new version's next start has worked too.
    w.rec.phase = SwapPhase::Swapped;
    w.rec.starts = 0;
    if (auto r = write_swap_record(w.parent_fd.get(), w.rec, w.io); !r) w.log->warn("{}", log_escape(r.error().text()));
    w.log->info("nuova versione al suo posto dopo la prova");
    return 0;
}

}  // namespace

int run_update_watch(const fs::path& record_path, int control_fd, int staging_fd, const WatchHooks& hooks, SwapFs& io) {
    Watch w(control_fd, staging_fd, hooks, io);
    if (!take_trial(w, record_path)) return 2;
    if (Exit e = start_new_version(w)) return *e;
    if (Exit e = wait_until_new_version_holds_guard(w)) return *e;
    tell_agent_started(w);
    if (Exit e = watch_probation(w)) return *e;
    if (Exit e = wait_for_late_answer(w)) return *e;
    return swap_new_version_in(w);
}

}  // namespace mvr::update
